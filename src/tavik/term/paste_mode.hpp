#pragma once
// The terminal's bracketed-paste mode for the time of an interactive conversation. The guard
// turns it on ("\033[?2004h" on standard error) and off ("\033[?2004l") however the scope is
// left. While it is on, SIGINT, SIGTERM, SIGHUP and SIGQUIT, and a crash (SIGSEGV, SIGABRT,
// SIGBUS), first turn it off and then end the process by the same signal, as their default would
// have: the shell behind us must not be left with pastes wrapped in markers, nor with a terminal
// out of line mode (LineInputMode).

namespace tavik::term {

class PasteModeGuard {
public:
    PasteModeGuard();
    ~PasteModeGuard();
    PasteModeGuard(const PasteModeGuard&) = delete;
    PasteModeGuard& operator=(const PasteModeGuard&) = delete;
};

// Async-signal-safe: off for the time of a stop (CTRL+Z), and on again once continued, while a
// guard has it on.
void paste_mode_suspend();
void paste_mode_resume();

}  // namespace tavik::term
