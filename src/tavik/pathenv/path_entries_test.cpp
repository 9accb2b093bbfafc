#include "tavik/pathenv/path_entries.hpp"

#include <gtest/gtest.h>

namespace tavik::pathenv {
namespace {

TEST(PathEntries, SplitAndDisplay) {
    struct Case {
        std::string value;
        std::vector<std::string> entries;
    };
    const Case cases[] = {
        {"  /a/bin: \t :/b\u00a0:", {"/a/bin", "/b"}},
        {"", {}},
        {":::", {}},
        {" \t ", {}},
        {"\"/q d\":/x:/x", {"\"/q d\"", "/x", "/x"}},
        {"/with space/in", {"/with space/in"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_path_entries(c.value), c.entries) << c.value;

    auto own = split_tavik_path_entries(" /opt/TAVIK : /usr/bin:/home/u/.tavik/bin",
                                        [](const std::filesystem::path& p) { return p.string().find("avik") != std::string::npos || p.string().find("AVIK") != std::string::npos; });
    EXPECT_EQ(path_entry_texts(own), (std::vector<std::string>{"/opt/TAVIK", "/home/u/.tavik/bin"}));
    EXPECT_TRUE(path_entry_texts({}).empty());
}

}  // namespace
}  // namespace tavik::pathenv
