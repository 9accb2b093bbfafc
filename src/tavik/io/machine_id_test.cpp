/*
 * Checks the order in which candidate files are tried and that a file without an id is passed
 * over, using made-up files in place of the system's own.
 */
#include "tavik/io/machine_id.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "tavik/test_support/temp_dir.hpp"

namespace tavik::io {
namespace {

namespace fs = std::filesystem;

// The id as the file holds it, up to its first line end ("" for a file without one).
std::string first_line(std::string content) { return content.substr(0, content.find('\n')); }

TEST(IoMachineId, FirstFileThatGivesAnIdWins) {
    test_support::TempDir dir;
    const fs::path blank = dir.path / "blank", id = dir.path / "id", other = dir.path / "other",
                   folder = dir.path / "folder", missing = dir.path / "missing";
    // The first line is empty, so first_line gives "" and the search moves on, although text
    // follows.
    std::ofstream(blank) << "\nnot the id\n";
    std::ofstream(id) << " 0123abcd\r\n";
    std::ofstream(other) << "ffff\n";
    fs::create_directory(folder);

    struct Case {
        std::vector<fs::path> files;
        std::optional<std::string> id;
    } cases[] = {
        {{missing, folder, blank, id, other}, " 0123abcd\r"},  // what `take` gives, unchanged
        {{other, id}, "ffff"},
        {{missing, blank}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        // All names are stored before a c_str() is taken: a growing vector moves its strings, and
        // pointers to short ones would then dangle.
        std::vector<std::string> names;
        for (const auto& f : c.files) names.push_back(f.string());
        std::vector<const char*> paths;
        for (const auto& n : names) paths.push_back(n.c_str());
        EXPECT_EQ(read_machine_id(paths, first_line), c.id) << c.files.size();
    }
}

}  // namespace
}  // namespace tavik::io
