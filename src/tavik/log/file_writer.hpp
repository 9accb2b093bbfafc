#pragma once
// The daemon's log file: one file per UTC day, `<prefix>.<YYYY-MM-DD>.log`, a bounded number
// kept, written by one background thread through a bounded queue that drops new lines when full
// (so that a slow or stalled disk never holds up a thread that logs). The same thread writes the
// daemon's console lines: threads that log then share no FILE lock and make no write call.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tavik/error.hpp"

namespace tavik::log {

// Where the queued writer puts its lines; the daily file in production, stand-ins in benchmarks.
class LineSink {
public:
    virtual ~LineSink() = default;
    // `data` is one or more whole lines.
    virtual void write(std::string_view data) = 0;
};

// A descriptor the sink does not own, such as the console's.
class FdSink final : public LineSink {
public:
    explicit FdSink(int fd) : fd_(fd) {}
    void write(std::string_view data) override;

private:
    int fd_;
};

class DailyFile final : public LineSink {
public:
    using Clock = std::chrono::system_clock;

    // Opens (appending) today's file in `dir`, after deleting the oldest files of the pattern so
    // that `keep` remain together with it. The folder must exist.
    static Result<std::unique_ptr<DailyFile>> open(std::filesystem::path dir, std::string prefix = "tavik",
                                                   std::size_t keep = 7);
    ~DailyFile() override;

    // Writes to the file of the current UTC day, moving to a new file after midnight.
    void write(std::string_view data) override;
    void write_at(std::string_view data, Clock::time_point now);

    const std::filesystem::path& current_path() const { return path_; }

    // "tavik.2025-03-07.log" for the UTC day holding `t`.
    static std::string file_name(std::string_view prefix, Clock::time_point t);

private:
    DailyFile(std::filesystem::path dir, std::string prefix, std::size_t keep)
        : dir_(std::move(dir)), prefix_(std::move(prefix)), keep_(keep) {}
    Result<void> open_for(Clock::time_point t);
    void prune(const std::string& opening) const;

    std::filesystem::path dir_;
    std::string prefix_;
    std::size_t keep_;
    std::filesystem::path path_;
    std::int64_t day_ = 0;  // days since 1970-01-01 (UTC) of the open file
    int fd_ = -1;
};

class QueuedWriter {
public:
    static constexpr std::size_t kDefaultCapacity = 128'000;

    explicit QueuedWriter(std::unique_ptr<LineSink> sink, std::size_t capacity = kDefaultCapacity);
    ~QueuedWriter();
    QueuedWriter(const QueuedWriter&) = delete;
    QueuedWriter& operator=(const QueuedWriter&) = delete;

    // Hands one line to the writer thread; false when the queue is full (the line is dropped)
    // or the writer has been shut down. Lines pushed by one thread are written in that order.
    bool push(std::string line);
    // One line for the file and the console: `styled` is the console's form when it differs
    // (colour), else empty. It takes one place in the queue and is dropped whole when full.
    bool push_both(std::string line, std::string styled = {});
    // Where `push_both` writes its console lines from now on; until then they are not written.
    void attach_console(std::unique_ptr<LineSink> console);
    // Writes out what is queued, then stops the writer thread. Later pushes are dropped.
    void shutdown();

    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    struct Entry {
        std::string line;
        std::string styled;  // the console's form when it differs
        bool to_console;
    };
    bool enqueue(Entry entry);
    void run();

    std::unique_ptr<LineSink> sink_;
    const std::size_t capacity_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Entry> queue_;
    std::shared_ptr<LineSink> console_;  // under mu_
    bool stopping_ = false;
    // The writer sleeps on cv_: only then does a push pay for a wake-up, and only the first.
    bool waiting_ = false;
    std::atomic<std::uint64_t> dropped_{0};
    std::once_flag shutdown_once_;
    std::thread thread_;
};

// Held by `main` until the runtime has finished; releasing it writes out the queue.
class WriterGuard {
public:
    WriterGuard() = default;
    explicit WriterGuard(std::shared_ptr<QueuedWriter> w) : writer_(std::move(w)) {}
    WriterGuard(WriterGuard&&) = default;
    WriterGuard& operator=(WriterGuard&& other) noexcept {
        release();
        writer_ = std::move(other.writer_);
        return *this;
    }
    ~WriterGuard() { release(); }
    void release() {
        if (writer_) writer_->shutdown();
        writer_.reset();
    }

private:
    std::shared_ptr<QueuedWriter> writer_;
};

}  // namespace tavik::log
