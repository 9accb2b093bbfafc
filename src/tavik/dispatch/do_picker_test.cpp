#include "tavik/dispatch/do_picker.hpp"

#include <deque>

#include <gtest/gtest.h>

#include "tavik/i18n/localize.hpp"
#include "tavik/test_support/run_task.hpp"

namespace tavik::dispatch {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Picker : testing::Test {
    void SetUp() override {
        saved_ = std::string(i18n::current_ui_locale());
        i18n::set_ui_locale("en");
    }
    void TearDown() override { i18n::set_ui_locale(saved_); }
    std::string saved_;
};

// Key bytes as scripted: each read takes the next entry (nothing = the wait passed quietly) and
// notes how long it was allowed to wait. Past the script, the input has ended.
struct ScriptedKeys final : PickerInput {
    std::deque<std::optional<std::string>> reads;
    std::vector<std::chrono::milliseconds> waits;

    asio::awaitable<Result<std::optional<std::string>>> read(std::chrono::milliseconds wait) override {
        waits.push_back(wait);
        if (reads.empty()) co_return fail("end of input");
        auto next = std::move(reads.front());
        reads.pop_front();
        co_return next;
    }
};

const std::vector<HighCandidate> kThree{{"11", "tidy-a", 0.95}, {"12", "tidy-b", 0.9}, {"13", "tidy-c", 0.85}};

TEST_F(Picker, KeysMoveTheSelectionRoundAndEnterOrCancelEndIt) {
    const std::optional<std::string> quiet;
    const struct {
        std::vector<std::optional<std::string>> reads;
        std::string result;  // the appId, or the error text
        int draws;
    } cases[] = {
        {{"\r"}, "11", 1},
        {{quiet, quiet, "\n"}, "11", 1},                            // waiting again and again
        {{"\x1b[A", "\r"}, "13", 2},                                // Up on the first wraps to the last
        {{"\x1b[A\x1b[B", "\r"}, "11", 2},                          // one draw for the keys of one read
        {{"\x1b[B", "\x1b[B", "\x1b[B", "\x1bOB", "\r"}, "12", 5},  // Down on the last wraps to the first
        {{"\x1b[B", "\x1b", "[", "B", "\r"}, "13", 3},              // a sequence split between reads
        {{"\x1b[B\x1b[C\x1b[1;5Dx", "\r"}, "12", 2},                // other keys change nothing
        {{"\x1b", quiet}, "cancelled", 1},                          // a lone ESC, once the wait has passed
        {{"\x1b[B", "q"}, "cancelled", 2},
        {{"c"}, "cancelled", 1},
        {{"\x03"}, "cancelled", 1},
        {{"\x1bq"}, "cancelled", 1},
        {{"\r\x1b[B"}, "11", 1},  // keys after Enter are not read
        {{"\x1b[B"}, "end of input", 2},
    };
    for (const auto& c : cases) {
        ScriptedKeys keys;
        keys.reads.assign(c.reads.begin(), c.reads.end());
        term::StringSink screen(true);
        auto r = test_support::run_task(run_picker(kThree, keys, screen));
        EXPECT_EQ(r ? *r : r.error().message(), c.result) << testing::PrintToString(c.reads);
        EXPECT_EQ(screen.writes, c.draws) << testing::PrintToString(c.reads);
    }
}

TEST_F(Picker, EscapeWaitOnlyWhileASequenceIsOpen) {
    ScriptedKeys keys;
    keys.reads = {std::string("\x1b[B"), std::string("\x1b"), std::string("[A"), std::string("\x1b[1"),
                  std::nullopt,          std::string("\x1b"), std::nullopt};
    term::StringSink screen(true);
    auto r = test_support::run_task(run_picker(kThree, keys, screen, {.step = 100ms, .escape_wait = 7ms}));
    EXPECT_EQ(r ? *r : r.error().message(), "cancelled");
    EXPECT_EQ(keys.waits, (std::vector<std::chrono::milliseconds>{100ms, 100ms, 7ms, 100ms, 7ms, 100ms, 7ms}));
    // The last screen shows the selection after Down, Up: the first entry again.
    const std::string last = screen.text.substr(screen.text.rfind("\x1b[1;1H"));
    EXPECT_NE(last.find("\x1b[2;1H\x1b[38;5;14m ❯ tidy-a  (0.95)\x1b[0m"), std::string::npos) << last;
}

TEST_F(Picker, NumberedChoiceAsksUntilAnAnswerNamesOne) {
    const struct {
        std::vector<std::optional<std::string>> answers;
        std::string result;
        int refusals;
    } cases[] = {
        {{"0", "3", "a", "", "+2"}, "12", 4},
        {{"1"}, "11", 0},
        {{"0", std::nullopt}, "end of input", 1},
    };
    const std::vector<HighCandidate> two{{"11", "tidy-a", 0.95}, {"12", "tidy-b", 0.9}};
    for (const auto& c : cases) {
        std::deque<std::optional<std::string>> answers(c.answers.begin(), c.answers.end());
        std::vector<std::string> prompts;
        ChoicePrompt prompt = [&](std::string p) -> asio::awaitable<Result<std::optional<std::string>>> {
            prompts.push_back(std::move(p));
            auto next = std::move(answers.front());
            answers.pop_front();
            co_return next;
        };
        term::StringSink out, err;
        auto r = test_support::run_task(numbered_choice(two, out, err, prompt));
        EXPECT_EQ(r ? *r : r.error().message(), c.result);
        EXPECT_EQ(out.text, "Multiple scripts matched, please choose:\n  1. tidy-a  (0.95)\n  2. tidy-b  (0.90)\n");
        EXPECT_EQ(prompts, std::vector<std::string>(c.answers.size(), "Enter number (1~2): "));
        std::string refused;
        for (int i = 0; i < c.refusals; ++i) refused += "Invalid choice, enter 1~2\n";
        EXPECT_EQ(err.text, refused);
    }
}

}  // namespace
}  // namespace tavik::dispatch
