// Runs a harness over files, the way the engine would, without the engine:
//
//   fuzz_replay NAME FILE_OR_FOLDER...
//
// Every regular file under each argument (a file or a folder, searched recursively) is one input
// of harness NAME. A broken property or a sanitizer report ends the run with the failing file
// named on stderr. All harnesses live in this one program (each built with its entry point
// renamed to tavik_fuzz_NAME, see CMakeLists.txt), so an edit of the library relinks one program,
// not one per harness.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <vector>

// TAVIK_FUZZ_HARNESSES is X(name) X(name)..., one per harness, set by the build.
#define X(name) extern "C" int tavik_fuzz_##name(const std::uint8_t* data, std::size_t size);
TAVIK_FUZZ_HARNESSES
#undef X

namespace {

using Harness = int (*)(const std::uint8_t* data, std::size_t size);

struct NamedHarness {
    std::string_view name;
    Harness run;
};

#define X(name) {#name, &tavik_fuzz_##name},
constexpr NamedHarness kHarnesses[] = {TAVIK_FUZZ_HARNESSES};
#undef X

Harness harness_named(std::string_view name) {
    for (const auto& h : kHarnesses)
        if (h.name == name) return h.run;
    return nullptr;
}

std::vector<std::filesystem::path> inputs_under(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    if (std::filesystem::is_regular_file(root, ec)) {
        out.push_back(root);
        return out;
    }
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != end(it); it.increment(ec))
        if (it->is_regular_file(ec)) out.push_back(it->path());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s NAME FILE_OR_FOLDER...\n", argv[0]);
        return 2;
    }
    const Harness harness = harness_named(argv[1]);
    if (!harness) {
        std::fprintf(stderr, "%s: no such harness\n", argv[1]);
        return 2;
    }
    std::size_t ran = 0;
    for (int i = 2; i < argc; ++i) {
        const auto files = inputs_under(argv[i]);
        if (files.empty()) {
            std::fprintf(stderr, "%s: no inputs\n", argv[i]);
            return 1;
        }
        for (const auto& file : files) {
            std::ifstream in(file, std::ios::binary);
            std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (!in.eof() && in.fail()) {
                std::fprintf(stderr, "%s: cannot be read\n", file.c_str());
                return 1;
            }
            std::fprintf(stderr, "input %s\n", file.c_str());
            harness(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            ++ran;
        }
    }
    std::fprintf(stderr, "%zu inputs, no property broken\n", ran);
    return 0;
}
