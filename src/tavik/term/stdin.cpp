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
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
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
};

}  // namespace

struct StdinPump::Shared {
    Shared(ByteSource s, ReadyCheck r)
        : source(std::move(s)), ready(std::move(r)), bell(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (bell < 0) bell_errno = errno;
    }
    ~Shared() {
        if (bell >= 0) ::close(bell);
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    ByteSource source;
    ReadyCheck ready;
    std::mutex m;
    std::condition_variable cv;
    bool thread_started = false;
    bool closed = false;
    // A read has been asked for and its chunk not yet taken by the reader.
    bool outstanding = false;
    std::optional<Chunk> finished;
    // Rung by the reading thread for each read it finishes; a waiting reader watches it from its
    // own loop. The thread touches no object of any loop: one may be shutting down at that moment
    // (a process that ends with a reader still waiting), and a channel of this Boost, for one, has
    // its waiting receive taken away then without being told, which the next send follows to a
    // null operation.
    int bell = -1;
    int bell_errno = 0;  // why there is no bell
};

namespace {

void pump_thread(std::shared_ptr<StdinPump::Shared> s) {
    std::string buf(StdinPump::kReadSize, '\0');
    while (true) {
        {
            std::unique_lock lock(s->m);
            s->cv.wait(lock, [&] { return s->closed || (s->outstanding && !s->finished); });
            if (s->closed) return;
        }
        Chunk chunk;
        // One read, then the reads that would not wait, while the read size has room.
        while (true) {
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
            if (s->closed) return;
            s->finished = std::move(chunk);
            const std::uint64_t one = 1;
            (void)!::write(s->bell, &one, sizeof one);  // only a full counter refuses, after 2^64 rings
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

}  // namespace

StdinPump::StdinPump(ByteSource source, ReadyCheck ready)
    : shared_(std::make_shared<Shared>(std::move(source), std::move(ready))) {}

StdinPump::~StdinPump() {
    {
        std::lock_guard lock(shared_->m);
        shared_->closed = true;
    }
    shared_->cv.notify_all();
}

bool StdinPump::has_buffered() const { return start_ < buffer_.size(); }

std::optional<Result<std::optional<std::string>>> StdinPump::buffered_line() {
    auto rest = [&] {
        std::string line = buffer_.substr(start_);
        buffer_.clear();
        start_ = 0;
        return line;
    };
    std::size_t nl = buffer_.find('\n', start_);
    if (nl != std::string::npos) {
        std::string line = buffer_.substr(start_, nl - start_);
        start_ = nl + 1;
        if (start_ == buffer_.size()) {
            buffer_.clear();
            start_ = 0;
        }
        return Result<std::optional<std::string>>(std::move(line));
    }
    if (error_) {
        if (has_buffered()) return Result<std::optional<std::string>>(rest());
        return Result<std::optional<std::string>>(std::unexpected(*error_));
    }
    if (ended_) {
        if (has_buffered()) return Result<std::optional<std::string>>(rest());
        return Result<std::optional<std::string>>(std::optional<std::string>{});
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
    if (start_ > 0 && !chunk.bytes.empty()) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    if (editor_) {
        EditedInput edited;
        editor_->feed(chunk.bytes, edited);
        buffer_ += edited.text;
        if (!edited.echo.empty()) echo_(edited.echo);
        if (edited.ended) ended_ = true;
        // The terminal went away: what was typed of the line is the last of the input.
        if (chunk.ended || chunk.error) buffer_ += editor_->take_line();
    } else {
        buffer_ += chunk.bytes;
    }
    if (chunk.error) error_ = std::move(chunk.error);
    if (chunk.ended) ended_ = true;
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
void drain_bell(const StdinPump::Shared& s) {
    std::uint64_t rings = 0;
    (void)!::read(s.bell, &rings, sizeof rings);
}

}  // namespace

asio::awaitable<Result<std::optional<std::string>>> StdinPump::read_line() {
    auto ex = co_await asio::this_coro::executor;
    while (true) {
        if (auto line = buffered_line()) co_return std::move(*line);
        if (take_finished()) continue;
        ask_for_read();
        CO_TRY_LET(auto watcher, bell_watcher(*shared_, ex));
        if (take_finished()) continue;
        auto [ec] = co_await watcher.async_wait(asio::posix::descriptor_base::wait_read,
                                                asio::as_tuple(asio::use_awaitable));
        // A cancelled wait goes round once more: the next wait of a cancelled coroutine throws.
        if (ec && ec != asio::error::operation_aborted) co_return std::unexpected(Error::from_error_code(ec));
        if (!ec) drain_bell(*shared_);
    }
}

asio::awaitable<Result<LineRead>> StdinPump::read_line_within(std::chrono::milliseconds wait) {
    auto ex = co_await asio::this_coro::executor;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
        if (auto line = buffered_line()) {
            if (!*line) co_return std::unexpected(std::move(line->error()));
            if (!**line) co_return LineRead{LineStatus::End, {}};
            co_return LineRead{LineStatus::Line, std::move(***line)};
        }
        if (take_finished()) continue;
        ask_for_read();
        CO_TRY_LET(auto watcher, bell_watcher(*shared_, ex));
        if (take_finished()) continue;
        if (std::chrono::steady_clock::now() >= deadline) co_return LineRead{LineStatus::TimedOut, {}};
        asio::steady_timer timer(ex, deadline);
        // Whichever comes first; the read itself stays pending when the timer wins.
        auto [order, bell_ec, timer_ec] = co_await asio::experimental::make_parallel_group(
                                              watcher.async_wait(asio::posix::descriptor_base::wait_read,
                                                                 asio::deferred),
                                              timer.async_wait(asio::deferred))
                                              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)timer_ec;
        if (order[0] == 0) {
            if (bell_ec && bell_ec != asio::error::operation_aborted)
                co_return std::unexpected(Error::from_error_code(bell_ec));
            if (!bell_ec) drain_bell(*shared_);
        }
    }
}

Result<std::optional<std::string>> StdinPump::read_line_blocking() {
    while (true) {
        if (auto line = buffered_line()) return std::move(*line);
        if (take_finished()) continue;
        ask_for_read();
        std::unique_lock lock(shared_->m);
        shared_->cv.wait(lock, [&] { return shared_->finished.has_value(); });
    }
}

StdinPump& stdin_pump() {
    static StdinPump* pump = new StdinPump(read_fd0, fd0_ready);  // never destroyed: its thread may sit in read(0)
    return *pump;
}

bool stdin_is_terminal() {
    static const bool terminal = ::isatty(STDIN_FILENO) == 1;
    return terminal;
}

}  // namespace tavik::term
