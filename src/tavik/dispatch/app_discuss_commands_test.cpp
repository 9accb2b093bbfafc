/*
 * Checks the session commands by the exact English reply and the state left behind. The
 * table-driven tests run their steps against one shared value, so each row starts from what the
 * rows before it stored. Rows with rejected input therefore also show that the earlier value
 * survives. Reordering or removing a row can change what later rows should expect.
 */
#include "tavik/dispatch/app_discuss_commands.hpp"

#include <gtest/gtest.h>

#include "tavik/i18n/localize.hpp"

namespace tavik::dispatch {
namespace {

// The expected lines are English texts, so the locale is set before each test; otherwise the
// comparisons would depend on the locale in force.
class DiscussCommands : public ::testing::Test {
protected:
    void SetUp() override { i18n::set_ui_locale("en"); }
};

TEST_F(DiscussCommands, ModeAndEffort) {
    AppParams p;
    // `effort` picks the command under test, and `stored` is what its slot must hold after the
    // step. "INSERT" is refused while "FULL" stays, and "max" is refused while "HIGH" stays.
    const struct {
        bool effort;
        const char* arg;
        const char* line;
        std::optional<std::string> stored;
    } steps[] = {
        {false, "", "Edit mode is not set (using the app default)", std::nullopt},
        {false, " Full ", "Edit mode switched to FULL", "FULL"},
        {false, "INSERT", "Unknown edit mode `insert`; valid: auto / full / patch", "FULL"},
        {false, "", "Current edit mode: FULL", "FULL"},
        {true, "", "Reasoning effort is not set (using the app default)", std::nullopt},
        {true, "high", "Reasoning effort switched to HIGH", "HIGH"},
        {true, "max", "Unknown reasoning effort `MAX`; valid: minimal / low / medium / high / xhigh / none", "HIGH"},
        {true, "none", "Reasoning effort switched to NONE", "NONE"},
        {true, "", "Current reasoning effort: NONE", "NONE"},
    };
    for (const auto& s : steps) {
        const std::string line = s.effort ? set_discuss_effort(s.arg, p) : set_discuss_mode(s.arg, p);
        EXPECT_EQ(line, s.line) << s.arg;
        EXPECT_EQ(s.effort ? p.reasoning_effort : p.edit_mode, s.stored) << s.arg;
    }
    // A mode taken from the app detail is shown as stored.
    p.edit_mode = "patch";
    EXPECT_EQ(set_discuss_mode("", p), "Current edit mode: patch");
}

TEST_F(DiscussCommands, Model) {
    std::optional<std::string> model;
    // The empty argument appears twice: with no model it gives the usage line, with "m2" set it
    // repeats the switch message. The last row shows that only lower-case "clear" resets the slot.
    const struct {
        const char* arg;
        const char* line;
        std::optional<std::string> slot;
    } steps[] = {
        {"", "usage: /model <id>", std::nullopt},
        {" m2 ", "· model switched to m2 (effective from next turn)", "m2"},
        {"", "· model switched to m2 (effective from next turn)", "m2"},
        {"clear", "Model cleared; next turn will use the app's configured model", std::nullopt},
        {"Clear", "· model switched to Clear (effective from next turn)", "Clear"},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(set_discuss_model(s.arg, model), s.line) << s.arg;
        EXPECT_EQ(model, s.slot) << s.arg;
    }
}

TEST_F(DiscussCommands, Include) {
    // Starts on, so the first row can show that a plain query reports the switch without changing
    // it. "yes" later leaves it on as well.
    bool on = true;
    const struct {
        const char* arg;
        const char* line;
        bool after;
    } steps[] = {
        {"", "includeCurrent = on", true},
        {"off", "disabled: includeCurrent = off", false},
        {"", "includeCurrent = off", false},
        {"TRUE", "enabled: includeCurrent = on", true},
        {"0", "disabled: includeCurrent = off", false},
        {"1", "enabled: includeCurrent = on", true},
        {"yes", "Usage: /include <on|off>", true},
        {"False", "disabled: includeCurrent = off", false},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(set_discuss_include(s.arg, on), s.line) << s.arg;
        EXPECT_EQ(on, s.after) << s.arg;
    }
}

TEST_F(DiscussCommands, HelpListsTheCommandsInOrder) {
    const std::string help = print_discuss_help();
    EXPECT_TRUE(help.starts_with("REPL commands:\n  /exit, /quit ")) << help;
    EXPECT_TRUE(help.ends_with("  /detach <idx|all>         remove uploaded attachments")) << help;
    // Twelve one-line entries joined by line feeds give eleven of them, with none at the end.
    EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 11);
    EXPECT_EQ(help.find("/gen "), std::string::npos);
}

}  // namespace
}  // namespace tavik::dispatch

namespace tavik::dispatch {
namespace {

TEST_F(DiscussCommands, Params) {
    AppParams p;
    p.tools = {"t1", "t2"};
    p.edit_mode = "patch";
    // The two settings come first, and the three refused inputs after them must leave both in
    // place for the checks below the loop.
    const struct {
        const char* arg;
        const char* line;
    } steps[] = {
        {"temperature 0.5", "· param 'temperature' set to 0.5"},
        {"message-window 500", "· param 'message-window' set to 500"},
        {"temperature", "usage: /params <key> <value>  (or /params, /params clear)"},
        {"temperature hot", "invalid value for 'temperature': hot"},
        {"foo 1",
         "Unknown param key `foo`; valid: temperature / nucleus / max-tokens / presence / frequency / "
         "reasoning / message-window"},
    };
    for (const auto& s : steps) EXPECT_EQ(apply_discuss_params(s.arg, p), s.line) << s.arg;
    // 0.5 has an exact float form, so plain equality works here. It also shows that "temperature
    // hot" did not overwrite the value.
    EXPECT_EQ(p.temperature, 0.5f);
    EXPECT_EQ(p.message_window_size, 100u);  // the window's upper limit
    EXPECT_TRUE(apply_discuss_params("", p).ends_with("\n  edit-mode=patch  tools=[t1, t2]"));

    // Clearing empties the numeric parameters but must leave tools and edit mode alone, which is
    // why both were set at the top.
    EXPECT_EQ(apply_discuss_params("clear", p), "· params reset to defaults");
    EXPECT_FALSE(p.temperature || p.message_window_size);
    EXPECT_EQ(p.tools, (std::vector<std::string>{"t1", "t2"}));
    EXPECT_EQ(p.edit_mode, "patch");
    // With both emptied by hand, the listing has to fall back to a dash for each.
    p.tools.clear();
    p.edit_mode.reset();
    EXPECT_TRUE(apply_discuss_params("", p).ends_with("\n  edit-mode=-  tools=-"));
}

}  // namespace
}  // namespace tavik::dispatch
