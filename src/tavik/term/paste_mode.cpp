#include "tavik/term/paste_mode.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "tavik/term/line_mode.hpp"
#include "tavik/term/out.hpp"

namespace tavik::term {

namespace {

constexpr char kOn[] = "\033[?2004h";
constexpr char kOff[] = "\033[?2004l";
constexpr std::array<int, 7> kSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGABRT, SIGBUS};

struct sigaction saved[kSignals.size()];
bool installed[kSignals.size()];
volatile std::sig_atomic_t g_on = 0;  // a guard has the mode on

// Async-signal-safe: tcsetattr(3) and one write(2), then the default action by the same signal. SA_RESETHAND has
// put the default back already; the signal is blocked until we return, and then it ends us (a
// fault that is not raised comes again when we return, and ends us the same way).
extern "C" void paste_off_and_reraise(int sig) {
    const int saved_errno = errno;
    restore_line_mode();  // a message being read had taken the terminal out of line mode
    ssize_t n = ::write(STDERR_FILENO, kOff, sizeof kOff - 1);
    (void)n;  // nothing to do about a failed write on the way out
    ::raise(sig);
    errno = saved_errno;
}

}  // namespace

void paste_mode_suspend() {
    if (!g_on) return;
    ssize_t n = ::write(STDERR_FILENO, kOff, sizeof kOff - 1);
    (void)n;  // nothing to do about a failed write in a signal handler
}

void paste_mode_resume() {
    if (!g_on) return;
    ssize_t n = ::write(STDERR_FILENO, kOn, sizeof kOn - 1);
    (void)n;  // as above
}

PasteModeGuard::PasteModeGuard() {
    // A terminal that cannot be written to has no mode to switch; the conversation goes on.
    (void)write_err(kOn);
    g_on = 1;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = paste_off_and_reraise;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        installed[i] = false;
        if (::sigaction(kSignals[i], nullptr, &saved[i]) != 0) continue;
        // A signal we were started to ignore (nohup, a background job) stays ignored.
        if (saved[i].sa_handler == SIG_IGN) continue;
        installed[i] = ::sigaction(kSignals[i], &sa, nullptr) == 0;
    }
}

PasteModeGuard::~PasteModeGuard() {
    for (std::size_t i = 0; i < kSignals.size(); ++i)
        if (installed[i]) ::sigaction(kSignals[i], &saved[i], nullptr);
    g_on = 0;
    (void)write_err(kOff);  // as above
}

}  // namespace tavik::term
