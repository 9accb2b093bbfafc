#pragma once
// A full-screen moment on the terminal: raw key input on standard input and the alternate screen
// on standard output, both given back when the guard goes (a result, an error, an exception). A
// SIGTERM or SIGHUP that arrives meanwhile gives them back too, then ends the process as the
// signal would have. One guard at a time per process.
//
//   CO_TRY_LET(auto screen, term::RawModeGuard::enter());
//   ... draw on standard output, read keys from standard input ...
//   // the terminal is the user's again once `screen` is gone

#include <optional>

#include <termios.h>

#include "tavik/error.hpp"

namespace tavik::term {

class RawModeGuard {
public:
    // Saves the settings of `in_fd`, switches off line input, echo, signal keys, extended input
    // processing, flow control, CR-to-LF mapping and output processing, then enters the alternate
    // screen on `out_fd`. Fails with the system's error when the settings cannot be read or set;
    // nothing is changed then.
    static Result<RawModeGuard> enter(int in_fd = 0, int out_fd = 1);

    RawModeGuard(RawModeGuard&& other) noexcept;
    RawModeGuard& operator=(RawModeGuard&&) = delete;
    RawModeGuard(const RawModeGuard&) = delete;
    RawModeGuard& operator=(const RawModeGuard&) = delete;
    ~RawModeGuard();

    // Leaves the alternate screen and restores the saved settings now; the destructor then does
    // nothing. Fails when the settings cannot be restored.
    Result<void> restore();

    // The settings raw mode applies to `saved` (exposed for tests).
    static termios raw_settings(termios saved);

private:
    RawModeGuard(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd) {}

    int in_fd_;
    int out_fd_;
    bool active_ = false;
};

}  // namespace tavik::term
