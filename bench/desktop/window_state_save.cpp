// One save of a window into a 10-entry window-state.json (read, parse, update, write through a
// temporary file and a rename) with fake window queries, against io::write_file_atomic of the
// same bytes alone: what the state file's handling adds to the write itself.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tavik/desktop/window_state.hpp"
#include "tavik/io/file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavik::desktop;

struct BenchWindow final : WindowQueries {
    std::string label() override { return "win-5"; }
    std::optional<std::string> address() override { return "tavik-app://localhost/en/apps"; }
    std::optional<bool> is_maximized() override { return false; }
    std::optional<ScreenPoint> outer_position() override { return ScreenPoint{200, 150}; }
    std::optional<ScreenSize> inner_size() override { return ScreenSize{1280, 820}; }
    std::optional<double> scale_factor() override { return 1.0; }
};

struct StateFile {
    fs::path dir;
    fs::path file;
    std::string text;
    StateFile() {
        std::string tmpl = (fs::temp_directory_path() / "tavik-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        file = dir / "window-state.json";
        std::vector<WindowState> windows;
        for (int i = 0; i < 10; ++i)
            windows.push_back(WindowState{i == 0 ? "main" : "win-" + std::to_string(i), 1280.0, 820.0, 30 * i, 30 * i,
                                          false, false, "chats"});
        text = window_states_text(windows);
        if (!tavik::io::write_file_atomic(file, text)) std::abort();
    }
    ~StateFile() { fs::remove_all(dir); }
};

void BM_SaveWindowState(benchmark::State& state) {
    StateFile f;
    BenchWindow w;
    for (auto _ : state) save_window_state(f.file, w);
    state.SetLabel(std::to_string(f.text.size()) + " bytes");
}
BENCHMARK(BM_SaveWindowState);

void BM_WriteFileAtomic(benchmark::State& state) {
    StateFile f;
    for (auto _ : state) {
        auto written = tavik::io::write_file_atomic(f.file, f.text);
        benchmark::DoNotOptimize(written);
    }
}
BENCHMARK(BM_WriteFileAtomic);

}  // namespace
