#include "tavik/proc/start_report.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "tavik/io/file.hpp"

namespace tavik::proc {

namespace {

constexpr int kDaemonFd = 3;  // where spawn_detached puts the descriptor it passes on

// The daemon's end, once adopted; -1 without one.
std::atomic<int> g_report_fd{-1};

}  // namespace

Result<StartReportPipe> StartReportPipe::create() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail_errno(errno);
    // A starter without standard streams gets 0 to 2, which the daemon's own streams replace.
    for (int& fd : fds)
        if (fd < 3) {
            const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
            ::close(fd);
            fd = moved;
        }
    if (fds[0] < 0 || fds[1] < 0) {
        const int err = errno;
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
        return fail_errno(err);
    }
    // Only the starter's reads must not wait; the daemon writes a few hundred bytes at most.
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    return StartReportPipe(fds[0], fds[1]);
}

StartReportPipe::StartReportPipe(StartReportPipe&& o) noexcept
    : read_fd_(std::exchange(o.read_fd_, -1)),
      write_fd_(std::exchange(o.write_fd_, -1)),
      received_(std::move(o.received_)) {}

StartReportPipe::~StartReportPipe() {
    close_daemon_end();
    if (read_fd_ >= 0) ::close(read_fd_);
}

std::pair<std::string, std::string> StartReportPipe::variable() const {
    return {kStartReportVariable, std::to_string(kDaemonFd)};
}

void StartReportPipe::close_daemon_end() {
    if (write_fd_ >= 0) ::close(std::exchange(write_fd_, -1));
}

std::optional<std::string> StartReportPipe::poll() {
    if (read_fd_ < 0) return received_;
    char buf[4096];
    while (true) {
        const ssize_t n = ::read(read_fd_, buf, sizeof buf);
        if (n > 0) {
            // A report is a few lines; more is not one and is not kept.
            if (received_.size() < 64 * 1024) received_.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;  // EAGAIN: still open, nothing more yet
        ::close(std::exchange(read_fd_, -1));
        return received_;
    }
}

void adopt_start_report() {
    const char* named = std::getenv(kStartReportVariable);
    if (!named) return;
    int fd = -1;
    const std::string_view text(named);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
    ::unsetenv(kStartReportVariable);
    struct stat st {};
    if (ec != std::errc() || end != text.data() + text.size() || fd < 0 || ::fstat(fd, &st) != 0 ||
        !S_ISFIFO(st.st_mode))
        return;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    g_report_fd.store(fd);
}

void send_start_failure(std::string_view report) {
    const int fd = g_report_fd.exchange(-1);
    if (fd < 0) return;
    (void)io::write_all(fd, report);  // a starter that went away cannot be told
    ::close(fd);
}

void close_start_report() {
    const int fd = g_report_fd.exchange(-1);
    if (fd >= 0) ::close(fd);
}

}  // namespace tavik::proc
