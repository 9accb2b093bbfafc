#include "tavik/term/stdin.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavik::term {

namespace asio = boost::asio;

namespace {

// What one turn of the reading thread gave: bytes, then possibly the end of input or a failure.
struct Chunk {
    std::string bytes;
    bool ended = false;
    std::optional<Error> error;
    bool continued = false;  // no read: the process was continued after a stop
};

// Rung by note_continued (a signal handler); the process's pump watches it.
int g_continued = -1;

void take_rings(int fd) {
    std::uint64_t rings = 0;
    (void)!::read(fd, &rings, sizeof rings);
}

}  // namespace

struct StdinPump::Shared {
    Shared(ByteSource s, ReadyCheck r, WaitReady w)
        : source(std::move(s)),
          ready(std::move(r)),
          wait(std::move(w)),
          bell(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (bell < 0) bell_errno = errno;
    }
    ~Shared() {
        if (bell >= 0) ::close(bell);
        if (wake >= 0) ::close(wake);
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    ByteSource source;
    ReadyCheck ready;
    WaitReady wait;
    std::mutex m;
    std::condition_variable cv;
    bool thread_started = false;
    bool closed = false;
    // A read has been asked for and its chunk not yet taken by the reader.
    bool outstanding = false;
    std::optional<Chunk> finished;
    // `pause` holds the thread out of its wait; `in_io` says it is waiting or reading now.
    bool paused = false;
    bool in_io = false;
    // Rung by the reading thread for each read it finishes; a waiting reader watches it from its
    // own loop. The thread touches no object of any loop: one may be shutting down at that moment
    // (a process that ends with a reader still waiting), and a channel of this Boost, for one, has
    // its waiting receive taken away then without being told, which the next send follows to a
    // null operation.
    int bell = -1;
    int bell_errno = 0;  // why there is no bell
    int wake = -1;       // rung by `pause` to end the thread's wait
};

namespace {

void pump_thread(std::shared_ptr<StdinPump::Shared> s) {
    std::string buf(StdinPump::kReadSize, '\0');
    while (true) {
        {
            std::unique_lock lock(s->m);
            s->cv.wait(lock, [&] { return s->closed || (s->outstanding && !s->finished && !s->paused); });
            if (s->closed) return;
            s->in_io = true;
        }
        Chunk chunk;
        bool read = true;
        if (s->wait) {
            const Readiness r = s->wait(s->wake);
            read = r == Readiness::Ready;
            chunk.continued = r == Readiness::Continued;
            // A pause that began while the wait ended: nothing is read under the mode to come.
            std::lock_guard lock(s->m);
            if (s->paused) read = false;
        }
        // One read, then the reads that would not wait, while the read size has room.
        while (read) {
            const std::size_t room = StdinPump::kReadSize - chunk.bytes.size();
            Result<std::size_t> n = s->source(std::span<char>(buf.data(), room));
            if (!n) {
                chunk.error = std::move(n.error());
                break;
            }
            if (*n == 0) {
                chunk.ended = true;
                break;
            }
            chunk.bytes.append(buf.data(), *n);
            if (chunk.bytes.size() >= StdinPump::kReadSize || !s->ready || !s->ready()) break;
        }
        {
            std::lock_guard lock(s->m);
            s->in_io = false;
            if (s->closed) return;
            if (read || chunk.continued) {
                s->finished = std::move(chunk);
                const std::uint64_t one = 1;
                (void)!::write(s->bell, &one, sizeof one);  // only a full counter refuses, after 2^64 rings
            }
        }
        s->cv.notify_all();
    }
}

Result<std::size_t> read_fd0(std::span<char> buf) {
    while (true) {
        ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail_errno(errno);
    }
}

bool fd0_ready() {
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
}

Readiness fd0_wait(int wake) {
    while (true) {
        struct pollfd p[3] = {{STDIN_FILENO, POLLIN, 0}, {wake, POLLIN, 0}, {g_continued, POLLIN, 0}};
        const int n = ::poll(p, g_continued >= 0 ? 3 : 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Readiness::Ready;  // the read says what is wrong
        }
        if (p[1].revents & POLLIN) {
            take_rings(wake);
            return Readiness::Woken;
        }
        if (g_continued >= 0 && (p[2].revents & POLLIN)) {
            take_rings(g_continued);
            return Readiness::Continued;
        }
        if (p[0].revents != 0) return Readiness::Ready;
    }
}

}  // namespace

StdinPump::StdinPump(ByteSource source, ReadyCheck ready, WaitReady wait)
    : shared_(std::make_shared<Shared>(std::move(source), std::move(ready), std::move(wait))) {}

StdinPump::~StdinPump() {
    {
        std::lock_guard lock(shared_->m);
        shared_->closed = true;
    }
    shared_->cv.notify_all();
}

bool StdinPump::has_buffered() const { return start_ < buffer_.size() || !ends_.empty(); }

void StdinPump::drop_taken() {
    if (start_ == 0) return;
    buffer_.erase(0, start_);
    for (auto& e : ends_) e -= start_;
    start_ = 0;
}

std::optional<Result<std::optional<std::string>>> StdinPump::buffered_line(bool take_end) {
    using Line = Result<std::optional<std::string>>;
    const std::size_t nl = buffer_.find('\n', start_);
    if (!ends_.empty() && (nl == std::string::npos || ends_.front() <= nl)) {
        const std::size_t at = ends_.front();
        if (at > start_) {
            // What was handed over before the end is the last line before it.
            std::string line = buffer_.substr(start_, at - start_);
            start_ = at;
            return Line(std::move(line));
        }
        if (take_end) ends_.erase(ends_.begin());
        return Line(std::optional<std::string>{});
    }
    if (nl != std::string::npos) {
        std::string line = buffer_.substr(start_, nl - start_);
        start_ = nl + 1;
        if (start_ == buffer_.size()) drop_taken();
        return Line(std::move(line));
    }
    auto rest = [&] {
        std::string line = buffer_.substr(start_);
        start_ = buffer_.size();
        drop_taken();
        return line;
    };
    if (error_) {
        if (has_buffered()) return Line(rest());
        return Line(std::unexpected(*error_));
    }
    if (ended_) {
        if (has_buffered()) return Line(rest());
        return Line(std::optional<std::string>{});
    }
    return std::nullopt;
}

bool StdinPump::take_finished() {
    Chunk chunk;
    {
        std::lock_guard lock(shared_->m);
        if (!shared_->finished) return false;
        chunk = std::move(*shared_->finished);
        shared_->finished.reset();
        shared_->outstanding = false;
    }
    drop_taken();
    if (chunk.continued) {
        if (editor_) echo_(editor_->redraw());
        return true;
    }
    // On a terminal a read of 0 bytes is one end of input: line mode's CTRL+D, or a hang-up, which
    // every later read reports again.
    const bool one_end_each = static_cast<bool>(shared_->wait);
    if (editor_) {
        EditedInput edited;
        editor_->feed(chunk.bytes, edited);
        const std::size_t base = buffer_.size();
        buffer_ += edited.text;
        for (std::size_t e : edited.ends) ends_.push_back(base + e);
        if (!edited.echo.empty()) echo_(edited.echo);
        // The terminal went away: what was typed of the line is the last of the input.
        if (chunk.ended || chunk.error) buffer_ += editor_->take_line();
    } else {
        buffer_ += chunk.bytes;
    }
    if (chunk.error) error_ = std::move(chunk.error);
    if (chunk.ended) {
        if (one_end_each)
            ends_.push_back(buffer_.size());
        else
            ended_ = true;
    }
    return true;
}

void StdinPump::attach_editor(LineEditor& editor, std::function<void(std::string_view)> echo) {
    editor_ = &editor;
    echo_ = std::move(echo);
}

void StdinPump::detach_editor() {
    if (!editor_) return;
    (void)take_finished();
    buffer_ += editor_->take_line();
    editor_ = nullptr;
    echo_ = nullptr;
}

void StdinPump::prompt_shown(std::string_view prompt) {
    if (editor_) editor_->prompt_shown(prompt);
}

void StdinPump::pause() {
    {
        std::lock_guard lock(shared_->m);
        shared_->paused = true;
    }
    const std::uint64_t one = 1;
    (void)!::write(shared_->wake, &one, sizeof one);  // as the bell
    {
        std::unique_lock lock(shared_->m);
        shared_->cv.wait(lock, [&] { return !shared_->in_io; });
    }
    (void)take_finished();
}

void StdinPump::resume() {
    {
        std::lock_guard lock(shared_->m);
        shared_->paused = false;
    }
    shared_->cv.notify_all();
}

void StdinPump::take_ready() {
    if (!shared_->ready) return;
    std::string buf(kReadSize, '\0');
    drop_taken();
    while (shared_->ready()) {
        Result<std::size_t> n = shared_->source(std::span<char>(buf.data(), buf.size()));
        if (!n) {
            error_ = std::move(n.error());
            return;
        }
        if (*n == 0) {
            ends_.push_back(buffer_.size());
            return;
        }
        buffer_.append(buf.data(), *n);
    }
}

void StdinPump::ask_for_read() {
    {
        std::lock_guard lock(shared_->m);
        if (shared_->outstanding) return;
        shared_->outstanding = true;
        if (!shared_->thread_started) {
            std::thread(pump_thread, shared_).detach();
            shared_->thread_started = true;
        }
    }
    shared_->cv.notify_all();
}

namespace {

// A wait's own watcher of the bell, on the waiting reader's loop (a copy of the descriptor, so
// that it goes with the wait, or with the loop when the loop goes first).
Result<asio::posix::stream_descriptor> bell_watcher(const StdinPump::Shared& s, const asio::any_io_executor& ex) {
    if (s.bell < 0) return fail_errno(s.bell_errno);
    const int fd = ::fcntl(s.bell, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail_errno(errno);
    return asio::posix::stream_descriptor(ex, fd);
}

// Takes the rings that woke the reader; the reader then looks for the finished read itself, so
// a ring that came after the read was taken only sends it round once more.
void drain_bell(const StdinPump::Shared& s) { take_rings(s.bell); }

}  // namespace

asio::awaitable<Result<std::optional<std::string>>> StdinPump::read_line() {
    auto ex = co_await asio::this_coro::executor;
    // One watcher for the whole read, made when the first wait needs it. A new one for each turn
    // of the loop (a dup of the bell registered with the loop's reactor, and unregistered again
    // right after a ring) now and then left the loop asleep with its wake-up lost.
    std::optional<asio::posix::stream_descriptor> watcher;
    while (true) {
        if (auto line = buffered_line(true)) co_return std::move(*line);
        if (take_finished()) continue;
        ask_for_read();
        if (!watcher) {
            CO_TRY_LET(auto w, bell_watcher(*shared_, ex));
            watcher.emplace(std::move(w));
        }
        if (take_finished()) continue;
        auto [ec] = co_await watcher->async_wait(asio::posix::descriptor_base::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
        // A cancelled wait goes round once more: the next wait of a cancelled coroutine throws.
        if (ec && ec != asio::error::operation_aborted) co_return std::unexpected(Error::from_error_code(ec));
        if (!ec) drain_bell(*shared_);
    }
}

asio::awaitable<Result<LineRead>> StdinPump::read_line_within(std::chrono::milliseconds wait) {
    auto ex = co_await asio::this_coro::executor;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::optional<asio::posix::stream_descriptor> watcher;  // one for the whole read, as above
    while (true) {
        // A typed end of input stays for a reader without a deadline: the joining of a paste
        // that meets it ends, and the conversation ends at its next prompt.
        if (auto line = buffered_line(false)) {
            if (!*line) co_return std::unexpected(std::move(line->error()));
            if (!**line) co_return LineRead{LineStatus::End, {}};
            co_return LineRead{LineStatus::Line, std::move(***line)};
        }
        if (take_finished()) continue;
        ask_for_read();
        if (!watcher) {
            CO_TRY_LET(auto w, bell_watcher(*shared_, ex));
            watcher.emplace(std::move(w));
        }
        if (take_finished()) continue;
        if (std::chrono::steady_clock::now() >= deadline) co_return LineRead{LineStatus::TimedOut, {}};
        // The deadline ends the wait by cancelling it on the watcher.
        asio::steady_timer timer(ex, deadline);
        auto over = std::make_shared<bool>(false);
        timer.async_wait([over, w = &*watcher](boost::system::error_code ec) {
            if (!ec && !*over) w->cancel();
        });
        auto [ec] = co_await watcher->async_wait(asio::posix::descriptor_base::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
        *over = true;
        timer.cancel();
        // The read itself stays pending when the deadline came first.
        if (ec && ec != asio::error::operation_aborted) co_return std::unexpected(Error::from_error_code(ec));
        if (!ec) drain_bell(*shared_);
    }
}

Result<std::optional<std::string>> StdinPump::read_line_blocking() {
    while (true) {
        if (auto line = buffered_line(true)) return std::move(*line);
        if (take_finished()) continue;
        ask_for_read();
        std::unique_lock lock(shared_->m);
        shared_->cv.wait(lock, [&] { return shared_->finished.has_value(); });
    }
}

StdinPump& stdin_pump() {
    // Never destroyed: its thread may sit in read(0). On a terminal its thread waits in poll(2).
    static StdinPump* pump = [] {
        if (!stdin_is_terminal()) return new StdinPump(read_fd0, fd0_ready);
        g_continued = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        return new StdinPump(read_fd0, fd0_ready, fd0_wait);
    }();
    return *pump;
}

void note_continued() {
    if (g_continued < 0) return;
    const int saved = errno;
    const std::uint64_t one = 1;
    (void)!::write(g_continued, &one, sizeof one);
    errno = saved;
}

bool stdin_is_terminal() {
    static const bool terminal = ::isatty(STDIN_FILENO) == 1;
    return terminal;
}

}  // namespace tavik::term
