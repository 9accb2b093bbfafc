#include "tavik/log/file_writer.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "tavik/io/file.hpp"

namespace tavik::log {

namespace fs = std::filesystem;

namespace {

std::int64_t utc_day(DailyFile::Clock::time_point t) {
    using namespace std::chrono;
    return floor<days>(t).time_since_epoch().count();
}

// "YYYY-MM-DD" in the name, exactly.
bool is_dated_name(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || !name.ends_with(".log")) return false;
    name.remove_prefix(prefix.size());
    name.remove_suffix(4);
    if (name.size() != 11 || name[0] != '.') return false;
    for (size_t i = 1; i < name.size(); ++i) {
        bool dash = i == 5 || i == 8;
        if (dash ? name[i] != '-' : (name[i] < '0' || name[i] > '9')) return false;
    }
    return true;
}

// Birth time where the file system records it, else the last change of its content.
std::int64_t creation_ns(const fs::path& p) {
    struct statx sx {};
    if (statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &sx) == 0) {
        const auto& ts = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
        return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    }
    return 0;
}

void write_all(int fd, std::string_view data) {
    (void)io::write_all(fd, data);  // a full or failing disk loses lines; logging must not take the daemon down
}

}  // namespace

std::string DailyFile::file_name(std::string_view prefix, Clock::time_point t) {
    std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{utc_day(t)}}};
    return fmt::format("{}.{:04}-{:02}-{:02}.log", prefix, static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

Result<std::unique_ptr<DailyFile>> DailyFile::open(fs::path dir, std::string prefix, std::size_t keep) {
    std::unique_ptr<DailyFile> f(new DailyFile(std::move(dir), std::move(prefix), std::max<std::size_t>(keep, 1)));
    TRY(f->open_for(Clock::now()));
    return f;
}

DailyFile::~DailyFile() {
    if (fd_ >= 0) ::close(fd_);
}

void DailyFile::prune(const std::string& opening) const {
    std::error_code ec;
    struct Entry {
        fs::path path;
        std::string name;
        std::int64_t created;
    };
    std::vector<Entry> files;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name == opening || !is_dated_name(name, prefix_)) continue;
        std::error_code sec;
        if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
        files.push_back({it->path(), std::move(name), creation_ns(it->path())});
    }
    if (files.size() < keep_) return;
    // Newest first; the dated name breaks ties between files created within the same instant.
    std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
        return a.created != b.created ? a.created > b.created : a.name > b.name;
    });
    for (size_t i = keep_ - 1; i < files.size(); ++i) fs::remove(files[i].path, ec);
}

Result<void> DailyFile::open_for(Clock::time_point t) {
    std::string name = file_name(prefix_, t);
    prune(name);
    fs::path path = dir_ / name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return fail_errno(errno);
    // The file holds redacted traffic: owner only, also when an older build left it wider.
    ::fchmod(fd, 0600);
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    path_ = std::move(path);
    day_ = utc_day(t);
    return {};
}

void DailyFile::write(std::string_view data) { write_at(data, Clock::now()); }

void DailyFile::write_at(std::string_view data, Clock::time_point now) {
    if (utc_day(now) != day_ || fd_ < 0) {
        // If the new day's file cannot be opened, go on writing to the old one.
        (void)open_for(now);
    }
    if (fd_ >= 0) write_all(fd_, data);
}

void FdSink::write(std::string_view data) { write_all(fd_, data); }

QueuedWriter::QueuedWriter(std::unique_ptr<LineSink> sink, std::size_t capacity)
    : sink_(std::move(sink)), capacity_(capacity), thread_([this] { run(); }) {}

QueuedWriter::~QueuedWriter() { shutdown(); }

bool QueuedWriter::push(std::string line) { return enqueue(Entry{std::move(line), {}, false}); }

bool QueuedWriter::push_both(std::string line, std::string styled) {
    return enqueue(Entry{std::move(line), std::move(styled), true});
}

void QueuedWriter::attach_console(std::unique_ptr<LineSink> console) {
    std::lock_guard lock(mu_);
    console_ = std::move(console);
}

bool QueuedWriter::enqueue(Entry entry) {
    bool wake = false;
    {
        std::lock_guard lock(mu_);
        if (stopping_ || queue_.size() >= capacity_) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        queue_.push_back(std::move(entry));
        std::swap(wake, waiting_);
    }
    if (wake) cv_.notify_one();
    return true;
}

void QueuedWriter::shutdown() {
    std::call_once(shutdown_once_, [this] {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        cv_.notify_one();
        if (thread_.joinable()) thread_.join();
    });
}

void QueuedWriter::run() {
    // A batch thread: woken by a line, the writer never preempts the thread that logged it, but
    // takes an idle core, or this one once that thread blocks (a quiet daemon's threads do so
    // within microseconds) or at the next tick. Preempted, the logging thread paid a second
    // switch for each line. The writer's share of the processor stays that of any thread.
    const sched_param no_priority{};
    (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &no_priority);  // refused: only those switches more
    constexpr std::size_t kFlushAt = 1u << 16;
    std::vector<Entry> batch;
    std::string file_buf, console_buf;
    std::shared_ptr<LineSink> console;
    while (true) {
        bool stop;
        {
            std::unique_lock lock(mu_);
            while (!stopping_ && queue_.empty()) {
                waiting_ = true;
                cv_.wait(lock);
            }
            waiting_ = false;
            batch.swap(queue_);
            stop = stopping_;
            console = console_;
        }
        // One write per sink and batch keeps the system calls few when lines arrive in bursts.
        file_buf.clear();
        console_buf.clear();
        for (auto& e : batch) {
            file_buf.append(e.line);
            if (e.to_console && console) console_buf.append(e.styled.empty() ? e.line : e.styled);
            if (console_buf.size() >= kFlushAt) {
                console->write(console_buf);
                console_buf.clear();
            }
            if (file_buf.size() >= kFlushAt) {
                sink_->write(file_buf);
                file_buf.clear();
            }
        }
        if (!console_buf.empty()) console->write(console_buf);
        if (!file_buf.empty()) sink_->write(file_buf);
        batch.clear();
        if (stop) {
            std::lock_guard lock(mu_);
            if (queue_.empty()) return;
        }
    }
}

}  // namespace tavik::log
