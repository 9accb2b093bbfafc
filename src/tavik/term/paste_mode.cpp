#include "tavik/term/paste_mode.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "tavik/term/line_mode.hpp"
#include "tavik/term/out.hpp"

namespace tavik::term {

namespace {

constexpr char kOn[] = "\033[?2004h";
constexpr char kOff[] = "\033[?2004l";
constexpr std::array<int, 4> kSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

struct sigaction saved[kSignals.size()];
bool installed[kSignals.size()];

// Async-signal-safe: tcsetattr(3) and one write(2), then the default action by the same signal. SA_RESETHAND has
// put the default back already; the signal is blocked until we return, and then it ends us.
extern "C" void paste_off_and_reraise(int sig) {
    const int saved_errno = errno;
    restore_line_mode();  // a message being read had taken the terminal out of line mode
    ssize_t n = ::write(STDERR_FILENO, kOff, sizeof kOff - 1);
    (void)n;  // nothing to do about a failed write on the way out
    ::raise(sig);
    errno = saved_errno;
}

}  // namespace

PasteModeGuard::PasteModeGuard() {
    // A terminal that cannot be written to has no mode to switch; the conversation goes on.
    (void)write_err(kOn);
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
    (void)write_err(kOff);  // as above
}

}  // namespace tavik::term
