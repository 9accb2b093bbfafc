// The permission check of a page's module call: authorize() for a granted key, a refused key and
// a scoped file-system call, against a bare std::map::find of the same key (the floor of any
// lookup by key); the ratio is what the window-pattern and origin checks add.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "tavik/desktop/app_info.hpp"
#include "tavik/desktop/permissions/builtin.hpp"

namespace {

using tavik::desktop::kPageOrigin;
using tavik::desktop::permissions::builtin_access;
using tavik::desktop::permissions::builtin_authority;

const std::map<std::string, int, std::less<>>& bare_map() {
    static const auto map = [] {
        std::map<std::string, int, std::less<>> m;
        for (const auto& k : builtin_access().allowed) m.emplace(std::string(k.key), 1);
        return m;
    }();
    return map;
}

void BM_Authorize(benchmark::State& state, const char* key) {
    const auto& authority = builtin_authority();
    for (auto _ : state) {
        auto r = authority.authorize(key, "win-1700000000000", kPageOrigin);
        benchmark::DoNotOptimize(r);
    }
}

void BM_MapFind(benchmark::State& state, const char* key) {
    const auto& map = bare_map();
    const std::string_view k(key);
    for (auto _ : state) {
        auto it = map.find(k);
        benchmark::DoNotOptimize(it);
    }
}

BENCHMARK_CAPTURE(BM_Authorize, granted, "plugin:app|version");
BENCHMARK_CAPTURE(BM_MapFind, granted, "plugin:app|version");
BENCHMARK_CAPTURE(BM_Authorize, refused, "plugin:window|set_title");
BENCHMARK_CAPTURE(BM_MapFind, refused, "plugin:window|set_title");
BENCHMARK_CAPTURE(BM_Authorize, scoped_fs, "plugin:fs|mkdir");
BENCHMARK_CAPTURE(BM_MapFind, scoped_fs, "plugin:fs|mkdir");

}  // namespace
