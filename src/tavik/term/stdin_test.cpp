#include "tavik/term/stdin.hpp"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tavik/test_support/run_task.hpp"

namespace tavik::term {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::run_task;

// What read(2) would give, one scripted result per call; a call waits until the test has
// scripted one, as a read of a quiet terminal does.
class Script {
public:
    void bytes(std::string b) { push(Item{std::move(b), false}); }
    void end() { push(Item{{}, false}); }
    void failure() { push(Item{{}, true}); }
    int calls() {
        std::lock_guard lock(m_);
        return calls_;
    }
    bool ready() {
        std::lock_guard lock(m_);
        return !items_.empty();
    }

    static ByteSource source(std::shared_ptr<Script> s) {
        return [s](std::span<char> buf) -> Result<std::size_t> {
            std::unique_lock lock(s->m_);
            ++s->calls_;
            s->cv_.wait(lock, [&] { return !s->items_.empty(); });
            Item item = std::move(s->items_.front());
            s->items_.pop_front();
            if (item.fails) return fail("read failed");
            std::size_t n = std::min(buf.size(), item.bytes.size());
            std::memcpy(buf.data(), item.bytes.data(), n);
            if (n < item.bytes.size()) s->items_.push_front(Item{item.bytes.substr(n), false});
            return n;
        };
    }

private:
    struct Item {
        std::string bytes;
        bool fails;
    };
    void push(Item item) {
        {
            std::lock_guard lock(m_);
            items_.push_back(std::move(item));
        }
        cv_.notify_all();
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Item> items_;
    int calls_ = 0;
};

struct PumpFixture : ::testing::Test {
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::optional<StdinPump> pump{std::in_place, Script::source(script)};
    asio::io_context io;

    ~PumpFixture() override {
        script->end();  // lets a read still pending return, so the thread ends
        pump.reset();
    }
    std::optional<std::string> line() { return run_task(io, pump->read_line()).value(); }
    LineRead line_within(std::chrono::milliseconds wait) { return run_task(io, pump->read_line_within(wait)).value(); }
};

TEST_F(PumpFixture, LinesComeFromReadsMadeOnlyWhenTheBufferHasNone) {
    script->bytes("a\nb\r\nlast");
    script->end();
    EXPECT_EQ(line(), "a");
    EXPECT_TRUE(pump->has_buffered());
    EXPECT_EQ(line(), "b\r");  // only the line feed goes; the readers strip what else they must
    EXPECT_EQ(script->calls(), 1);
    EXPECT_EQ(line(), "last");  // a last line without a line feed
    EXPECT_FALSE(pump->has_buffered());
    EXPECT_EQ(line(), std::nullopt);
    EXPECT_EQ(line(), std::nullopt);  // the end is kept: no read after it
    EXPECT_EQ(script->calls(), 2);
}

TEST_F(PumpFixture, ALineMaySpanReadsAndALongPasteStaysWhole) {
    std::string paste;
    for (int i = 0; i < 2000; ++i) paste += std::string(60, static_cast<char>('a' + i % 26)) + "\n";
    script->bytes("par");
    script->bytes("tial\n" + paste);
    EXPECT_EQ(line(), "partial");
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(line(), std::string(60, static_cast<char>('a' + i % 26))) << i;
    EXPECT_FALSE(pump->has_buffered());
}

TEST_F(PumpFixture, ADeadlineLeavesTheReadPendingForTheNextReader) {
    LineRead r = line_within(30ms);
    EXPECT_EQ(r.status, LineStatus::TimedOut);
    script->bytes("late\n");
    EXPECT_EQ(line(), "late");
    EXPECT_EQ(script->calls(), 1);  // the read begun for the deadline was the one that got it

    // A deadline with a part of a line read: the part stays buffered.
    script->bytes("ha");
    r = line_within(200ms);
    EXPECT_EQ(r.status, LineStatus::TimedOut);
    EXPECT_TRUE(pump->has_buffered());
    script->bytes("lf\n");
    r = line_within(5s);
    EXPECT_EQ(r.status, LineStatus::Line);
    EXPECT_EQ(r.text, "half");
}

TEST_F(PumpFixture, BufferedLinesAndTheEndComeAtOnceWithinADeadline) {
    script->bytes("x\n");
    EXPECT_EQ(line(), "x");
    script->bytes("y\nz\n");
    script->end();
    EXPECT_EQ(line(), "y");
    LineRead r = line_within(0ms);  // buffered: no wait at all
    EXPECT_EQ(r.status, LineStatus::Line);
    EXPECT_EQ(r.text, "z");
    r = line_within(5s);
    EXPECT_EQ(r.status, LineStatus::End);
}

TEST_F(PumpFixture, AReadErrorIsKept) {
    script->failure();
    auto first = run_task(io, pump->read_line());
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), "read failed");
    EXPECT_FALSE(run_task(io, pump->read_line()));
    EXPECT_FALSE(run_task(io, pump->read_line_within(10ms)));
    EXPECT_EQ(script->calls(), 1);
}

TEST_F(PumpFixture, TheSynchronousReaderSharesBufferAndPendingRead) {
    script->bytes("one\ntwo\n");
    EXPECT_EQ(line(), "one");
    EXPECT_EQ(pump->read_line_blocking().value(), "two");
    EXPECT_EQ(line_within(20ms).status, LineStatus::TimedOut);
    script->bytes("three\n");
    EXPECT_EQ(pump->read_line_blocking().value(), "three");
    EXPECT_EQ(script->calls(), 2);
}

TEST(Pump, ReadsThatWouldNotWaitAreTakenTogether) {
    // As a terminal in line mode hands over a paste: one line per read.
    auto script = std::make_shared<Script>();
    for (const char* l : {"l1\n", "l2\n", "l3\n"}) script->bytes(l);
    std::string big(StdinPump::kReadSize, 'x');
    script->bytes(big);
    script->end();
    asio::io_context io;
    StdinPump pump(Script::source(script), [script] { return script->ready(); });
    EXPECT_EQ(run_task(io, pump.read_line()).value(), "l1");
    EXPECT_TRUE(pump.has_buffered());  // l2 and l3 came with it
    EXPECT_EQ(run_task(io, pump.read_line()).value(), "l2");
    EXPECT_EQ(run_task(io, pump.read_line()).value(), "l3");
    // The read size bounds one turn: the rest of the long line and the end come later.
    EXPECT_EQ(run_task(io, pump.read_line()).value(), big);
    EXPECT_EQ(run_task(io, pump.read_line()).value(), std::nullopt);
}

TEST_F(PumpFixture, AnAttachedEditorMakesTheLinesOfATerminalOutOfLineMode) {
    LineEditor editor;
    std::string echo;
    pump->attach_editor(editor, [&](std::string_view keys) { echo += keys; });
    const std::string long_line(9000, 'x');
    script->bytes(long_line.substr(0, 5000));
    script->bytes(long_line.substr(5000) + "\rab\x7f");
    EXPECT_EQ(line(), long_line);
    EXPECT_EQ(echo, long_line + "\nab\b \b");
    // Back in line mode, the line typed so far is kept and the bytes are taken as read.
    pump->detach_editor();
    script->bytes("c\x7f\n");
    EXPECT_EQ(line(), "ac\x7f");
    EXPECT_EQ(echo, long_line + "\nab\b \b");

    pump->attach_editor(editor, [&](std::string_view keys) { echo += keys; });
    script->bytes("\x04");
    EXPECT_EQ(line(), std::nullopt);
}

TEST(Pump, AtATerminalEachEndOfInputReachesOneReader) {
    // With a wait for readiness the source is a terminal: a read of 0 bytes (line mode's CTRL+D)
    // is one end, and input goes on after it.
    auto script = std::make_shared<Script>();
    asio::io_context io;
    StdinPump pump(Script::source(script), {}, [](int) { return Readiness::Ready; });
    script->bytes("a\n");
    script->end();
    script->bytes("b\n");
    EXPECT_EQ(run_task(io, pump.read_line()).value(), "a");
    EXPECT_EQ(run_task(io, pump.read_line()).value(), std::nullopt);
    EXPECT_EQ(run_task(io, pump.read_line()).value(), "b");

    // An editor's CTRL+D the same; a reader with a deadline sees it and leaves it for the next.
    LineEditor editor;
    std::string echo;
    pump.attach_editor(editor, [&](std::string_view keys) { echo += keys; });
    script->bytes("x\r\x04y\r");
    EXPECT_EQ(run_task(io, pump.read_line()).value(), "x");
    EXPECT_EQ(run_task(io, pump.read_line_within(5s)).value().status, LineStatus::End);
    EXPECT_TRUE(pump.has_buffered());
    EXPECT_EQ(run_task(io, pump.read_line()).value(), std::nullopt);
    EXPECT_EQ(run_task(io, pump.read_line()).value(), "y");
    EXPECT_EQ(echo, "x\ny\n");
    pump.detach_editor();
    script->end();
}

// A pipe standing in for a terminal, with the pump's thread waiting in poll(2) as it does there.
struct PipeTerminal {
    int fds[2] = {-1, -1};
    PipeTerminal() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
    ~PipeTerminal() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    PipeTerminal(const PipeTerminal&) = delete;
    PipeTerminal& operator=(const PipeTerminal&) = delete;
    void type(std::string_view bytes) const {
        ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void hang_up() {
        ::close(fds[1]);
        fds[1] = -1;
    }
    ByteSource source() const {
        return [fd = fds[0]](std::span<char> buf) -> Result<std::size_t> {
            const ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n < 0) return fail_errno(errno);
            return static_cast<std::size_t>(n);
        };
    }
    ReadyCheck ready() const {
        return [fd = fds[0]] {
            pollfd p{fd, POLLIN, 0};
            return ::poll(&p, 1, 0) > 0;
        };
    }
    WaitReady wait() const {
        return [fd = fds[0]](int wake) {
            pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
            while (::poll(p, 2, -1) < 0) {
            }
            if (p[1].revents & POLLIN) {
                std::uint64_t rings = 0;
                (void)!::read(wake, &rings, sizeof rings);
                return Readiness::Woken;
            }
            return Readiness::Ready;
        };
    }
};

TEST(Pump, APauseLeavesNoReadUnderWayAcrossAChangeOfMode) {
    PipeTerminal tty;
    asio::io_context io;
    StdinPump pump(tty.source(), tty.ready(), tty.wait());
    // A deadline leaves the thread waiting for input.
    EXPECT_EQ(run_task(io, pump.read_line_within(10ms)).value().status, LineStatus::TimedOut);
    pump.pause();
    // Keys that come while paused are not read by the thread ...
    tty.type("typed before\n");
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(pump.has_buffered());
    // ... but by the one changing the mode, as the old mode hands them over; an end of input
    // among them stays one end.
    pump.take_ready();
    EXPECT_TRUE(pump.has_buffered());
    LineEditor editor;
    pump.attach_editor(editor, [](std::string_view) {});
    pump.resume();
    tty.type(
        "ab\x7f"
        "c\r");
    EXPECT_EQ(run_task(io, pump.read_line()).value(), "typed before");
    EXPECT_EQ(run_task(io, pump.read_line()).value(), "ac");

    pump.pause();
    pump.detach_editor();
    tty.hang_up();
    pump.take_ready();
    pump.resume();
    EXPECT_EQ(run_task(io, pump.read_line()).value(), std::nullopt);
}

TEST_F(PumpFixture, AReaderOnAnotherLoopStillGetsItsLine) {
    EXPECT_EQ(line_within(10ms).status, LineStatus::TimedOut);
    asio::io_context other;
    script->bytes("elsewhere\n");
    EXPECT_EQ(run_task(other, pump->read_line()).value(), "elsewhere");
    script->end();
    pump.reset();
}

TEST_F(PumpFixture, AReaderWhoseLoopGoesAwayLeavesThePumpNothingToWake) {
    {
        asio::io_context gone;
        asio::co_spawn(gone, pump->read_line(), asio::detached);
        gone.poll();           // the reader now waits for its wake-up, with a read pending
    }                          // the loop goes, and the waiting reader with it
    script->bytes("after\n");  // the pump's read finishes and would wake the reader that was
    EXPECT_EQ(line(), "after");
}

// Runs `step` while its loop shuts down: after the services made later than it (a loop's
// services shut down newest first), before those made earlier, its scheduler among them.
struct ShutdownStep : asio::execution_context::service {
    static inline asio::execution_context::id id;
    ShutdownStep(asio::execution_context& ctx, std::function<void()> step)
        : asio::execution_context::service(ctx), step_(std::move(step)) {}
    void shutdown() override { step_(); }

private:
    std::function<void()> step_;
};

TEST_F(PumpFixture, AReadThatFinishesWhileTheReadersLoopShutsDownWakesNothing) {
    {
        asio::io_context gone;
        // Made before the reader's wait, so the wait's own services shut down first; the loop's
        // queue, with the waiting coroutine's unwinding on it, is shut down after it.
        asio::make_service<ShutdownStep>(gone, [this] {
            script->bytes("late\n");
            std::this_thread::sleep_for(50ms);  // room for the pump's thread to hand the read on
        });
        asio::co_spawn(gone, pump->read_line(), asio::detached);
        gone.poll();  // the reader now waits for its wake-up, with a read pending
    }
    EXPECT_EQ(line(), "late");
}

}  // namespace
}  // namespace tavik::term
