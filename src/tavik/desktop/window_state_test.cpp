/*
 * Checks how per-window geometry records are read from, written to, updated in and removed from
 * one JSON file. Reading cases put raw text in the file and compare what load_window_states
 * returns; saving cases hand a FakeWindow with settable answers to save_window_state and look at
 * the result either through the loader or as raw bytes. Tests that touch the disk work in a
 * TempDir of their own. A rejected file and a valid file with no entries both read as an empty
 * list, so the tables name their cases to tell the two apart.
 */
#include "tavik/desktop/window_state.hpp"

#include <gtest/gtest.h>

#include "tavik/test_support/temp_dir.hpp"

namespace tavik::desktop {
namespace {

namespace fs = std::filesystem;
using test_support::slurp;
using test_support::TempDir;

// The stream is a temporary, so it is flushed and closed at the end of the statement, before a
// caller reads the file. Earlier content is cut off, which lets one path serve many cases.
void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The arguments follow the order of the array form of an entry. The defaults equal what the reader
// fills in when fullscreen and route are left out, so short expected values stay short.
WindowState entry(std::string label, double w, double h, int x, int y, bool max = false, bool full = false,
                  std::optional<std::string> route = std::nullopt) {
    return WindowState{std::move(label), w, h, x, y, max, full, std::move(route)};
}

TEST(WindowStateFile, Reading) {
    // Width is spelled as a float and height as an integer on purpose: both must read as the same
    // kind of number.
    const std::string full =
        R"({"label":"main","width":1280.0,"height":820,"x":-5,"y":7,"maximized":true,"fullscreen":true,"route":"apps"})";
    // 128 array levels; inside the root object of the "depth 129" case they make 1 + 128 = 129
    // levels.
    const std::string nested = std::string(128, '[') + std::string(128, ']');
    // Accepted texts come first, rejected ones after them, with the five-value entry as an early
    // exception. One bad part drops the whole file, not just its entry: "windows twice", "depth
    // 129" and "trailing text" each hold a well-formed entry and still expect nothing. In "root as
    // array" the outer array takes the place of the root object, so its first element is the list
    // of windows.
    const struct {
        const char* name;
        std::string text;
        std::vector<WindowState> expected;
    } cases[] = {
        {"object form", R"({"windows":[)" + full + "]}", {entry("main", 1280, 820, -5, 7, true, true, "apps")}},
        {"root as array", "[[" + full + "]]", {entry("main", 1280, 820, -5, 7, true, true, "apps")}},
        {"entry of six values", R"({"windows":[["w",1.5,2,3,4,false]]})", {entry("w", 1.5, 2, 3, 4)}},
        {"entry of eight values",
         R"({"windows":[["w",1,2,3,4,false,true,null]]})",
         {entry("w", 1, 2, 3, 4, false, true)}},
        {"entry of five values", R"({"windows":[["w",1,2,3,4]]})", {}},
        {"without fullscreen and route",
         R"({"windows":[{"label":"a","width":1,"height":2,"x":3,"y":4,"maximized":false}]})",
         {entry("a", 1, 2, 3, 4)}},
        {"unknown members at both levels",
         R"({"v":1,"windows":[{"label":"a","width":1,"height":2,"x":3,"y":4,"maximized":false,"z":{"q":[]}}]})",
         {entry("a", 1, 2, 3, 4)}},
        {"i32 limits",
         R"({"windows":[["a",1,2,-2147483648,2147483647,false]]})",
         {entry("a", 1, 2, INT32_MIN, INT32_MAX)}},
        {"two entries with one label",
         R"({"windows":[["a",1,2,3,4,false],["a",5,6,7,8,true]]})",
         {entry("a", 1, 2, 3, 4), entry("a", 5, 6, 7, 8, true)}},
        {"trailing whitespace",
         R"({"windows":[]})"
         "\n\t ",
         {}},
        {"a repeated member",
         R"({"windows":[{"label":"a","label":"b","width":1,"height":2,"x":3,"y":4,"maximized":false}]})",
         {}},
        {"windows twice", R"({"windows":[["a",1,2,3,4,false]],"windows":[]})", {}},
        {"no windows", R"({"other":[]})", {}},
        {"windows not an array", R"({"windows":{}})", {}},
        {"entry neither object nor array", R"({"windows":[5]})", {}},
        {"depth 129", R"({"windows":[["a",1,2,3,4,false]],"deep":)" + nested + "}", {}},
        {"i32 overflow", R"({"windows":[["a",1,2,2147483648,4,false]]})", {}},
        {"x of 10.5", R"({"windows":[{"label":"a","width":1,"height":2,"x":10.5,"y":4,"maximized":false}]})", {}},
        {"trailing text", R"({"windows":[["a",1,2,3,4,false]]} x)", {}},
        {"missing maximized", R"({"windows":[{"label":"a","width":1,"height":2,"x":3,"y":4}]})", {}},
        {"maximized as a number", R"({"windows":[["a",1,2,3,4,1]]})", {}},
        {"route as a number", R"({"windows":[["a",1,2,3,4,false,false,7]]})", {}},
        {"not JSON", "windows", {}},
        {"invalid UTF-8", "{\"windows\":[[\"a\xff\",1,2,3,4,false]]}", {}},
    };
    TempDir dir;
    const fs::path file = dir.path / "window-state.json";
    for (const auto& c : cases) {
        put(file, c.text);
        // The case name goes into the failure message, since all cases share this one line.
        EXPECT_EQ(load_window_states(file), c.expected) << c.name;
    }
    // A shallower nesting of the same kind is only an unknown member.
    put(file, R"({"windows":[],"deep":)" + std::string(100, '[') + std::string(100, ']') + "}");
    EXPECT_TRUE(load_window_states(file).empty());
    // A missing file and an absent path are ordinary starting states: both give an empty list, not
    // an error.
    EXPECT_TRUE(load_window_states(dir.path / "missing.json").empty());
    EXPECT_TRUE(load_window_states(std::nullopt).empty());
}

// Compares the exact bytes: no spaces, a fixed member order, and each member written even when it
// has its default. A whole number gets ".0" (1280 becomes 1280.0), 1e21 keeps its exponent, and an
// absent route becomes null.
TEST(WindowStateFile, CompactTextWithAllMembers) {
    EXPECT_EQ(
        window_states_text(
            {entry("main", 1280, 800.8, -3, 0, false, false, "chats"), entry("w", 1e21, 2.5, 1, 2, true)}),
        R"({"windows":[{"label":"main","width":1280.0,"height":800.8,"x":-3,"y":0,"maximized":false,"fullscreen":false,"route":"chats"},)"
        R"({"label":"w","width":1e21,"height":2.5,"x":1,"y":2,"maximized":true,"fullscreen":false,"route":null}]})");
}

// Stands in for a real window. Resetting an optional plays a query that failed. With the default
// scale of 1 physical and logical sizes are equal, and the default page, /en/apps, is stored as
// the route "apps", without the language part.
struct FakeWindow final : WindowQueries {
    std::string name = "main";
    std::optional<std::string> page = "tavik-app://localhost/en/apps";
    std::optional<bool> maximized = false;
    std::optional<ScreenPoint> position = ScreenPoint{200, 150};
    std::optional<ScreenSize> inner = ScreenSize{1280, 820};
    std::optional<double> scale = 1.0;

    std::string label() override { return name; }
    std::optional<std::string> address() override { return page; }
    std::optional<bool> is_maximized() override { return maximized; }
    std::optional<ScreenPoint> outer_position() override { return position; }
    std::optional<ScreenSize> inner_size() override { return inner; }
    std::optional<double> scale_factor() override { return scale; }
};

// A new fixture object is made for each test, so no file carries over. `dir` must stay declared
// before `file`, whose initialiser reads dir.path.
struct WindowStateSave : ::testing::Test {
    TempDir dir;
    fs::path file = dir.path / "window-state.json";
    std::vector<WindowState> saved() { return load_window_states(file); }
};

TEST_F(WindowStateSave, StoresPhysicalPositionAndLogicalSize) {
    FakeWindow w;
    // The size is divided by the scale, 1920 / 1.5 = 1280 and 1230 / 1.5 = 820, while the position
    // is stored as reported.
    w.scale = 1.5;
    w.inner = ScreenSize{1920, 1230};
    w.position = ScreenPoint{-10, 40};
    save_window_state(file, w);
    EXPECT_EQ(
        slurp(file),
        R"({"windows":[{"label":"main","width":1280.0,"height":820.0,"x":-10,"y":40,"maximized":false,"fullscreen":false,"route":"apps"}]})");

    // A failed scale query counts as 1; the root page loses the route.
    w.scale.reset();
    w.page = "tavik-app://localhost/";
    save_window_state(file, w);
    // The second save replaces the entry of the first instead of adding one; at scale 1 the size
    // stays 1920 × 1230.
    EXPECT_EQ(saved(), std::vector{entry("main", 1920, 1230, -10, 40)});
}

TEST_F(WindowStateSave, MaximizedOnlyWhenTheWindowManagerSaysSo) {
    // A window that fills its 1280 × 800 monitor without being maximised (the default size cut
    // down by the window manager) keeps its size and comes back unmaximised.
    const struct {
        std::optional<bool> reported;
        bool maximized;
    } cases[] = {{true, true}, {false, false}, {std::nullopt, false}};
    for (const auto& c : cases) {
        // The entry has the fake window's label, so the save updates it. Its size and its
        // fullscreen flag differ from what a fresh entry would have, which shows what was kept.
        put(file, R"({"windows":[["main",800,600,1,1,false,true,null]]})");
        FakeWindow w;
        w.maximized = c.reported;
        w.position = ScreenPoint{0, 0};
        w.inner = ScreenSize{1280, 774};
        save_window_state(file, w);
        const auto got = saved();
        // Must stop the test on a wrong count, because the next lines index the first element.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].maximized, c.maximized) << c.reported.value_or(-1);
        EXPECT_EQ(got[0].height, c.maximized ? 600 : 774);  // a maximised window keeps its old size
        EXPECT_TRUE(got[0].fullscreen);                     // never touched by a save
    }
}

// There is no earlier size to keep here, and the maximised 1920 × 1170 must not become the restore
// size, so 1280 × 820 is stored. The position is still the reported one, and the new entry goes
// behind the existing one.
TEST_F(WindowStateSave, FirstSaveWhileMaximizedKeepsTheDefaultSize) {
    put(file, R"({"windows":[["other",1,2,3,4,false]]})");
    FakeWindow w;
    w.name = "win-17";
    w.maximized = true;
    w.inner = ScreenSize{1920, 1170};
    w.position = ScreenPoint{-2, -3};
    save_window_state(file, w);
    EXPECT_EQ(saved(),
              (std::vector{entry("other", 1, 2, 3, 4), entry("win-17", 1280, 820, -2, -3, true, false, "apps")}));
}

TEST_F(WindowStateSave, UnreadableGeometry) {
    // The first pass loses the position, the second the size; either one alone is enough to stop
    // the window's values from being stored.
    for (int broken = 0; broken < 2; ++broken) {
        FakeWindow w;
        if (broken == 0)
            w.position.reset();
        else
            w.inner.reset();
        // Without an entry nothing is written at all.
        fs::remove(file);
        save_window_state(file, w);
        EXPECT_FALSE(fs::exists(file));
        // With one, the file is rewritten as it was, without the members it does not name.
        put(file,
            R"({"windows":[{"label":"main","width":1,"height":2,"x":3,"y":4,"maximized":false,"extra":1}],"more":2})");
        // Nothing of the window gets in, not even the route its page would give: the route stays
        // null.
        save_window_state(file, w);
        EXPECT_EQ(
            slurp(file),
            R"({"windows":[{"label":"main","width":1.0,"height":2.0,"x":3,"y":4,"maximized":false,"fullscreen":false,"route":null}]})");
    }
}

// Entries with equal labels are not merged: the first takes the new geometry and the second stays
// as it was. After an unreadable file the save starts from an empty list, so only the current
// window is left.
TEST_F(WindowStateSave, UpdatesTheFirstOfTwoEntriesAndStartsAnewAfterARejectedFile) {
    put(file, R"({"windows":[["main",1,2,3,4,false],["main",5,6,7,8,false]]})");
    FakeWindow w;
    save_window_state(file, w);
    EXPECT_EQ(saved(),
              (std::vector{entry("main", 1280, 820, 200, 150, false, false, "apps"), entry("main", 5, 6, 7, 8)}));

    put(file, "{broken");
    save_window_state(file, w);
    EXPECT_EQ(saved(), std::vector{entry("main", 1280, 820, 200, 150, false, false, "apps")});
}

TEST(WindowStateRemove, DropsEveryEntryAndNeverLeavesTheListEmpty) {
    TempDir dir;
    const fs::path file = dir.path / "window-state.json";
    // What the file holds once no entry remains: a single main window of default size at 0, 0.
    const std::string default_text =
        R"({"windows":[{"label":"main","width":1280.0,"height":820.0,"x":0,"y":0,"maximized":false,"fullscreen":false,"route":null}]})";
    put(file, R"({"windows":[["a",1,2,3,4,false],["b",1,2,3,4,false],["a",5,6,7,8,false]]})");
    // Both entries labelled "a" go, the first and the third.
    remove_window_state(file, "a");
    EXPECT_EQ(load_window_states(file), std::vector{entry("b", 1, 2, 3, 4)});
    remove_window_state(file, "b");
    EXPECT_EQ(slurp(file), default_text);

    // A label that is not there still rewrites the file.
    put(file, R"( {"windows":[["b",1,2,3,4,false]],"x":0} )");
    // The rewrite drops the outer spaces and the unknown member "x", and fills in fullscreen and
    // route.
    remove_window_state(file, "zzz");
    EXPECT_EQ(
        slurp(file),
        R"({"windows":[{"label":"b","width":1.0,"height":2.0,"x":3,"y":4,"maximized":false,"fullscreen":false,"route":null}]})");

    for (const char* start : {"", "[1]"}) {
        // An empty text means that no file exists, and the removal must then create one. The other
        // start is valid JSON without a usable list. Both end in the default entry, although its
        // label is the one being removed.
        if (*start)
            put(file, start);
        else
            fs::remove(file);
        remove_window_state(file, "main");
        EXPECT_EQ(slurp(file), default_text) << start;
    }
}

}  // namespace
}  // namespace tavik::desktop
