/*
 * Runs the message reader on a scripted line source whose clock moves only when a read moves it,
 * so gaps and stalls are exact and cost no real time. Each case lists batches of lines with their
 * arrival times. A helper reads messages until the end of input and collects them with the number
 * of continuation prompts and the waits the reader asked for, which the tests then compare.
 */
#include "tavik/term/message_input.hpp"

#include <deque>
#include <vector>

#include <gtest/gtest.h>

#include "tavik/test_support/run_task.hpp"

namespace tavik::term {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::run_task;

// Strings rather than views, so that the cases can join them to literals with +.
const std::string S(kPasteStart);
const std::string E(kPasteEnd);

// Lines on a clock of its own: each read brings the lines of one batch at its instant; waiting
// for a line moves the clock on, as far as the wait allows.
struct Batch {
    // Counted from the start of the script, not from the batch before.
    int at_ms;
    // Must not be empty: a read takes the first line straight after fetching the batch.
    std::vector<std::string> lines;
};

class ScriptedLines final : public LineSource {
public:
    // With `fails_at_end`, running out of batches is a read error instead of the end of input.
    ScriptedLines(std::vector<Batch> batches, bool fails_at_end = false)
        : batches_(batches.begin(), batches.end()), fails_at_end_(fails_at_end) {}

    asio::awaitable<Result<std::optional<std::string>>> read_line() override {
        if (current_.empty()) {
            if (batches_.empty()) co_return end();
            // A read without a limit jumps the clock to the next batch, however far off it is.
            take_batch();
        }
        co_return pop();
    }
    asio::awaitable<Result<LineRead>> read_line_within(std::chrono::milliseconds wait) override {
        // Recorded even when a line is already at hand, so a test sees each timed read.
        waits.push_back(wait);
        if (current_.empty()) {
            if (batches_.empty()) {
                if (fails_at_end_) co_return fail("read failed");
                co_return LineRead{LineStatus::End, {}};
            }
            // A batch due exactly at the limit still counts as in time. At 15 ms with a wait of
            // 20, one due at 30 arrives, while one due at 36 times out and leaves the clock at 35.
            if (batches_.front().at_ms > now_ms_ + wait.count()) {
                now_ms_ += static_cast<int>(wait.count());
                co_return LineRead{LineStatus::TimedOut, {}};
            }
            take_batch();
        }
        // The first star opens the result, the second the optional; `pop` fills both.
        co_return LineRead{LineStatus::Line, **pop()};
    }
    // Only the rest of a batch already fetched counts; a later batch is not buffered, even if its
    // time has passed.
    bool has_buffered() const override { return !current_.empty(); }

    std::vector<std::chrono::milliseconds> waits;

private:
    Result<std::optional<std::string>> end() {
        if (fails_at_end_) return fail("read failed");
        return std::optional<std::string>{};
    }
    void take_batch() {
        // A batch whose time has already passed must not turn the clock back.
        now_ms_ = std::max(now_ms_, batches_.front().at_ms);
        current_.assign(batches_.front().lines.begin(), batches_.front().lines.end());
        batches_.pop_front();
    }
    Result<std::optional<std::string>> pop() {
        std::string l = std::move(current_.front());
        current_.pop_front();
        return std::optional<std::string>(std::move(l));
    }

    std::deque<Batch> batches_;
    std::deque<std::string> current_;
    int now_ms_ = 0;
    bool fails_at_end_;
};

struct Reading {
    std::vector<std::optional<std::string>> messages;  // until the end of input
    int prompts = 0;
    std::vector<std::chrono::milliseconds> waits;
};

Reading read_all(std::vector<Batch> batches, bool terminal) {
    ScriptedLines in(std::move(batches));
    Reading r;
    run_task([&]() -> asio::awaitable<void> {
        while (true) {
            auto m = co_await read_message_input(in, terminal, [&](std::string_view p) {
                EXPECT_EQ(p, kContinuationPrompt);
                ++r.prompts;
            });
            EXPECT_TRUE(m);
            // The check above does not stop the test on a failure, so an error has to leave the
            // loop here before the result is opened.
            if (!m || !*m) co_return;
            r.messages.push_back(*m);
        }
    }());
    r.waits = in.waits;
    return r;
}

using Messages = std::vector<std::optional<std::string>>;

// Two cases pin the stall limit. In the slow paste each line comes 900 ms after the last, within
// the 1000 ms allowed per line, though the whole takes 1800. In the lost marker case the wait runs
// out at 1000, so the line at 5000 closes the message and the one at 9000 starts another.
TEST(MessageInput, OnATerminal) {
    struct Case {
        const char* name;
        std::vector<Batch> in;
        Messages out;
        int prompts;
    } cases[] = {
        {"continued line", {{0, {"x\\"}}, {900, {"y"}}}, {"x\ny"}, 1},
        {"two backslashes end the line", {{0, {"a\\\\"}}, {900, {"b"}}}, {"a\\\\", "b"}, 0},
        {"bracketed paste, then Enter", {{0, {S + "a", "b", "c" + E}}, {400, {""}}}, {"a\nb\nc", ""}, 0},
        {"markers on one line", {{0, {S + "hi" + E + "tail"}}}, {"hi"}, 0},
        {"bracketed paste after a continued line", {{0, {"x\\"}}, {900, {S + "p", "q" + E}}}, {"x\np\nq"}, 1},
        {"unmarked paste, all buffered", {{0, {"l1", "l2", "l3"}}}, {"l1\nl2\nl3"}, 0},
        {"a buffered backslash is text", {{0, {"x\\", "y"}}}, {"x\\\ny"}, 0},
        {"lines at paste speed", {{0, {"p1"}}, {15, {"p2"}}, {30, {"p3"}}}, {"p1\np2\np3"}, 0},
        {"lines typed apart", {{0, {"one"}}, {300, {"two"}}}, {"one", "two"}, 0},
        {"markers inside the joined lines",
         {{0, {"a"}}, {5, {S + "b", "c" + E + "d", "next"}}},
         {"a\nb\nc", "next"},
         0},
        {"carriage returns go first", {{0, {"a\r"}}, {500, {"x\\\r\n"}}, {900, {"y\r"}}}, {"a", "x\ny"}, 1},
        {"end right away", {}, {}, 0},
        {"end after a continued line", {{0, {"x\\"}}}, {"x\n"}, 1},
        {"end inside a paste", {{0, {S + "a", "b"}}}, {"a\nb"}, 0},
        {"a slow paste keeps its lines", {{0, {S + "a"}}, {900, {"b"}}, {1800, {"c" + E}}}, {"a\nb\nc"}, 0},
        {"a paste that lost its end marker ends at the next line end once it stalls",
         {{0, {S + "a", "b"}}, {5000, {"typed"}}, {9000, {"next"}}},
         {"a\nb\ntyped", "next"},
         0},
    };
    for (const auto& c : cases) {
        Reading r = read_all(c.in, true);
        EXPECT_EQ(r.messages, c.out) << c.name;
        EXPECT_EQ(r.prompts, c.prompts) << c.name;
    }
}

TEST(MessageInput, EachJoinedLineGetsAFreshGap) {
    Reading r = read_all({{0, {"p1"}}, {15, {"p2"}}, {30, {"p3"}}}, true);
    // The first line comes from an untimed read. The first wait brings "p2" at 15, the second "p3"
    // at 30, beyond 20 ms from the start, and the third meets the end of input.
    EXPECT_EQ(r.waits, (std::vector<std::chrono::milliseconds>{kPasteLineGap, kPasteLineGap, kPasteLineGap}));
}

TEST(MessageInput, OffATerminalEachLineIsAMessage) {
    struct Case {
        const char* name;
        std::vector<Batch> in;
        Messages out;
        int prompts;
    } cases[] = {
        {"lines and a continued one", {{0, {"a", "b", "x\\", "y"}}}, {"a", "b", "x\ny"}, 1},
        {"commands stay apart", {{0, {"/help", "/exit"}}}, {"/help", "/exit"}, 0},
        {"markers still frame a paste", {{0, {S + "a", "b" + E, "c"}}}, {"a\nb", "c"}, 0},
        {"a blank line is a message", {{0, {"", "z"}}}, {"", "z"}, 0},
    };
    for (const auto& c : cases) {
        Reading r = read_all(c.in, false);
        EXPECT_EQ(r.messages, c.out) << c.name;
        EXPECT_EQ(r.prompts, c.prompts) << c.name;
        EXPECT_TRUE(r.waits.empty()) << c.name;  // never a wait for more
    }
}

TEST(MessageInput, ReadErrorsEndTheCallOrOnlyTheJoining) {
    auto run = [](std::vector<Batch> in) {
        ScriptedLines src(std::move(in), true);
        return run_task(read_message_input(src, true, [](std::string_view) {}));
    };
    EXPECT_FALSE(run({}));                 // the first read
    EXPECT_FALSE(run({{0, {"x\\"}}}));     // a continuation line
    EXPECT_FALSE(run({{0, {S + "a"}}}));   // inside a paste
    // "b" comes from the buffer; the timed read after it fails, and that error is dropped in
    // favour of the text.
    auto joined = run({{0, {"a", "b"}}});  // while joining: the message so far
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, "a\nb");
}

}  // namespace
}  // namespace tavik::term
