#pragma once
// How a background daemon tells the command that started it why it could not start. Its
// standard streams lead nowhere, so the starter hands it the write end of a pipe as descriptor 3
// and names it in TAVIK_START_REPORT_FD: the daemon writes the report of a failed start there,
// and closes it once it serves. The starter thus learns of a daemon that gave up (its port
// taken, say) at once, rather than by waiting out its time limit.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tavik/error.hpp"

namespace tavik::proc {

inline constexpr const char* kStartReportVariable = "TAVIK_START_REPORT_FD";

// ---- the starter ----
class StartReportPipe {
public:
    static Result<StartReportPipe> create();
    StartReportPipe(StartReportPipe&& o) noexcept;
    StartReportPipe& operator=(StartReportPipe&&) = delete;
    ~StartReportPipe();

    // The descriptor to hand to the daemon (spawn_detached's `pass_fd`) and the variable that
    // names it there.
    int daemon_end() const { return write_fd_; }
    std::pair<std::string, std::string> variable() const;
    // Once the daemon holds its end.
    void close_daemon_end();
    // Reads what has arrived without waiting: nullopt while the pipe is open; once the daemon
    // closed it (served, or ended), its report, empty when it sent none.
    std::optional<std::string> poll();

private:
    StartReportPipe(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}
    int read_fd_ = -1;
    int write_fd_ = -1;
    std::string received_;
};

// ---- the daemon ----
// At process start, before any thread: takes the descriptor the variable names (only a pipe
// counts) and removes the variable, so that no child of the daemon sees it.
void adopt_start_report();
// Sends the report of a failed start, and lets go; nothing without a starter.
void send_start_failure(std::string_view report);
// The daemon serves: the starter learns it by the end of the pipe.
void close_start_report();

}  // namespace tavik::proc
