/*
 * Checks the run history, the JSON and failure-marker forms, and the pumps that turn piped output
 * into events. The history tests push on a sender, take a snapshot, then read the live side with
 * drain_live on an io_context. That helper reads until the channel closes, so a test first drops
 * its senders or gives a limit. The pump tests feed bytes through a real pipe from a second
 * thread.
 */
#include "tavik/pyapp/run_events.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <gtest/gtest.h>

#include <thread>

#include "tavik/pyapp/runner.hpp"
#include "tavik/test_support/run_task.hpp"

namespace tavik::pyapp {
namespace {

namespace asio = boost::asio;

RunTextDelta line_event(int i) { return RunTextDelta{"r", "stdout", "line " + std::to_string(i)}; }

// Live items until the channel closes (or `limit` items), as JSON texts or "lagged N".
asio::awaitable<std::vector<std::string>> drain_live(async::BroadcastReceiver& rx, std::size_t limit = SIZE_MAX) {
    std::vector<std::string> out;
    // The limit is for a channel whose sender is still alive: recv would wait forever once the
    // queue is empty.
    while (out.size() < limit) {
        auto item = co_await rx.recv();
        if (auto* s = std::get_if<std::string>(&item))
            out.push_back(*s);
        else if (auto* l = std::get_if<async::Lagged>(&item))
            out.push_back("lagged " + std::to_string(l->missed));
        else
            break;
    }
    co_return out;
}

TEST(RunHistory, KeepsTheLastEventsAndFollowsLive) {
    asio::io_context io;  // outlives the receivers, whose waits it serves
    std::optional<async::BroadcastSender> tx(RunHistory::live_channel());
    RunHistory history;
    auto counter = std::make_shared<SubscriberCounter>();
    history.push(*tx, RunStarted{"r"});
    for (int i = 0; i < 1100; ++i) history.push(*tx, line_event(i));

    auto sub = history.snapshot(*tx, counter);
    ASSERT_EQ(sub.events.size(), 1024u);
    EXPECT_EQ(sub.events.front(), RunEvent(line_event(1100 - 1024)));  // `started` and the first lines are gone
    EXPECT_EQ(sub.events.back(), RunEvent(line_event(1099)));
    history.push(*tx, RunClosed{"r", 0});
    // Dropping the only sender closes the channel, so drain_live ends after it has read the event
    // still queued.
    tx.reset();
    auto live = test_support::run_task(io, drain_live(sub.live));
    EXPECT_EQ(live, (std::vector<std::string>{R"({"type":"closed","runId":"r","exitCode":0})"}));
}

TEST(RunHistory, SubscriberFromTheStartSeesEveryEventOnce) {
    asio::io_context io;
    // A writer thread pushes while the subscriber takes its snapshot: the seam has no gap and no
    // duplicate, whenever the snapshot falls.
    async::BroadcastSender tx = RunHistory::live_channel();
    auto history = std::make_shared<RunHistory>();
    auto counter = std::make_shared<SubscriberCounter>();
    history->push(tx, RunStarted{"r"});
    // The thread has its own sender, in an optional so that it can drop it when done. The channel
    // closes only when this one and `tx` are both gone.
    std::optional<async::BroadcastSender> writer_tx(tx);
    std::atomic<bool> go{false};
    std::thread writer([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 200; ++i) history->push(*writer_tx, line_event(i));
        writer_tx.reset();
    });
    go = true;
    auto sub = history->snapshot(tx, counter);
    writer.join();
    { async::BroadcastSender last = std::move(tx); }
    auto live = test_support::run_task(io, drain_live(sub.live));
    std::vector<std::string> all;
    for (const auto& e : sub.events) all.push_back(run_event_json(e));
    all.insert(all.end(), live.begin(), live.end());
    std::vector<std::string> want = {run_event_json(RunStarted{"r"})};
    for (int i = 0; i < 200; ++i) want.push_back(run_event_json(line_event(i)));
    EXPECT_EQ(all, want);
}

TEST(RunHistory, SlowReceiverIsToldWhatItMissed) {
    asio::io_context io;
    async::BroadcastSender tx = RunHistory::live_channel();
    RunHistory history;
    auto sub = history.snapshot(tx, std::make_shared<SubscriberCounter>());
    // Each receiver's queue is bounded in bytes: lines of 1 MiB, so a few more than fit.
    auto big_line = [](int i) { return RunTextDelta{"r", "stdout", std::to_string(i) + std::string(1 << 20, 'x')}; };
    const std::size_t cost = run_event_json(big_line(10)).size() + async::BroadcastSender::kMessageOverhead;
    const int fits = static_cast<int>(RunHistory::kLiveQueueBytes / cost);
    for (int i = 10; i < 10 + fits + 5; ++i) history.push(tx, big_line(i));
    auto live = test_support::run_task(io, drain_live(sub.live, 2));
    EXPECT_EQ(live, (std::vector<std::string>{"lagged 5", run_event_json(big_line(15))}));
}

TEST(RunHistory, LastReleaseRunsTheActionOnce) {
    async::BroadcastSender tx = RunHistory::live_channel();
    RunHistory history;
    auto counter = std::make_shared<SubscriberCounter>();
    int ran = 0;
    {
        auto first = history.snapshot(tx, counter, [&] { ++ran; });
        {
            auto second = history.snapshot(tx, counter);  // no action: its release runs nothing
            EXPECT_EQ(counter->value(), 2u);
        }
        EXPECT_EQ(ran, 0);
        // `moved` is declared last and so destroyed first: its release takes the count from 1 to 0
        // and runs the action it took over from `first`.
        auto moved = std::move(first);  // a moved-from subscription releases nothing
        EXPECT_EQ(counter->value(), 1u);
    }
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(counter->value(), 0u);
    { auto again = history.snapshot(tx, counter); }
    EXPECT_EQ(ran, 1);
}

TEST(RunEvents, JsonForms) {
    EXPECT_EQ(run_event_json(RunStarted{"r"}), R"({"type":"started","runId":"r"})");
    EXPECT_EQ(run_event_json(RunTextDelta{"r", "stderr", "a\"b"}),
              R"({"type":"text_delta","runId":"r","channel":"stderr","text":"a\"b"})");
    EXPECT_EQ(run_event_json(RunClosed{"r", -1}), R"({"type":"closed","runId":"r","exitCode":-1})");
    EXPECT_EQ(run_event_json(RunFailed{"r", "c", "m"}),
              R"({"type":"failed","runId":"r","errorCode":"c","message":"m"})");
}

TEST(RunEvents, FailureMarker) {
    using Got = std::optional<std::pair<std::string, std::string>>;
    // The code stands between the prefix and the next `::`; the message is all that follows,
    // further `::` included. Both are trimmed. A blank code gives no marker, a missing message an
    // empty one.
    struct Case {
        std::string line;
        Got want;
    } cases[] = {
        {"TAVIK::FAILED::driver.runtime::boom | trace", Got{{"driver.runtime", "boom | trace"}}},
        {"TAVIK::FAILED::x", Got{{"x", ""}}},
        {"TAVIK::FAILED::::msg", std::nullopt},
        {"TAVIK::FAILED:: ::msg", std::nullopt},
        {"TAVIK::FAILED::a::b::c", Got{{"a", "b::c"}}},
        {"TAVIK::FAILED:: code ::  msg  ", Got{{"code", "msg"}}},
        {"TAVIK::FAILED:", std::nullopt},
        {"xTAVIK::FAILED::a::b", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_failure_marker(c.line), c.want) << c.line;
}

// Feeds `bytes` through a pump and returns the recorded events once the pipe has ended.
std::vector<RunEvent> pump_bytes(const std::string& bytes) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // The writer needs its own thread: a pipe holds a limited amount, so a long input blocks in
    // write until the pump reads, and the pump runs only inside io.run(). Closing the descriptor
    // afterwards gives the pump its end of input.
    std::thread writer([fd = fds[1], bytes] {
        std::string_view rest = bytes;
        while (!rest.empty()) {
            ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(fd);
    });
    asio::io_context io;
    async::BroadcastSender tx = RunHistory::live_channel();
    auto history = std::make_shared<RunHistory>();
    int quiet[2];  // stdout, which ends at once
    EXPECT_EQ(::pipe2(quiet, O_CLOEXEC), 0);
    ::close(quiet[1]);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // The test bytes go in as the second descriptor, stderr, so the expected events carry that
    // channel. The stream descriptors own the read ends.
    spawn_output_pumps(asio::posix::stream_descriptor(io, quiet[0]), asio::posix::stream_descriptor(io, fds[0]), tx,
                       history, "r", ended);
    io.run();
    EXPECT_TRUE(ended->load());
    writer.join();
    return history->snapshot(tx, std::make_shared<SubscriberCounter>()).events;
}

TEST(OutputPump, LinesBecomeEvents) {
    auto text = [](std::string t) { return RunEvent(RunTextDelta{"r", "stderr", std::move(t)}); };
    const std::string long_line(200 * 1024, 'x');
    // Each bad byte here becomes U+FFFD, the bytes ef bf bd, so two of them give two. An empty
    // line still makes an event, and a carriage return is dropped only right before a line feed.
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<RunEvent> want;
    } cases[] = {
        {"crlf and a last line without line feed", "a\r\nb\n\nc", {text("a"), text("b"), text(""), text("c")}},
        {"failure line",
         "TAVIK::FAILED::driver.load::no class\nafter\n",
         {RunFailed{"r", "driver.load", "no class"}, text("after")}},
        {"not UTF-8, later lines flow",
         "bad \xff\xfe end\nnext\n",
         {text("bad \xef\xbf\xbd\xef\xbf\xbd end"), text("next")}},
        {"a lone carriage return stays", "a\rb\n", {text("a\rb")}},
    };
    for (const auto& c : cases) EXPECT_EQ(pump_bytes(c.bytes), c.want) << c.what;

    // 200 KiB without a break: three pieces of 64 KiB and the rest.
    auto pieces = pump_bytes(long_line + "\nend\n");
    ASSERT_EQ(pieces.size(), 5u);
    std::string joined;
    for (std::size_t i = 0; i < 4; ++i) joined += std::get<RunTextDelta>(pieces[i]).text;
    EXPECT_EQ(std::get<RunTextDelta>(pieces[0]).text.size(), kMaxLineBytes);
    EXPECT_EQ(joined, long_line);
    EXPECT_EQ(pieces[4], text("end"));
    // A cut never splits a character.
    const std::string wide = std::string(kMaxLineBytes - 1, 'y') + "\xc3\xa9" + "z\n";
    // The two-byte character starts at the last place within the bound, so a cut at 65536 would
    // fall between its bytes. The cut moves back to 65535 and the character opens the next piece.
    auto cut = pump_bytes(wide);
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(std::get<RunTextDelta>(cut[0]).text, std::string(kMaxLineBytes - 1, 'y'));
    EXPECT_EQ(std::get<RunTextDelta>(cut[1]).text, "\xc3\xa9z");
}

}  // namespace
}  // namespace tavik::pyapp
