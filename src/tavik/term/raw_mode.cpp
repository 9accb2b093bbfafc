#include "tavik/term/raw_mode.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string_view>

namespace tavik::term {

namespace {

constexpr std::string_view kEnterAltScreen = "\x1b[?1049h";
constexpr std::string_view kLeaveAltScreen = "\x1b[?1049l";

// What the signal handler needs to give the terminal back. Written before the handlers are
// installed and read only while `g_raw_active` is set.
termios g_saved_settings{};
int g_raw_in_fd = 0;
int g_raw_out_fd = 1;
volatile std::sig_atomic_t g_raw_active = 0;
struct sigaction g_previous_term {};
struct sigaction g_previous_hup {};

constexpr int kRestoringSignals[] = {SIGTERM, SIGHUP};

// Async-signal-safe: write(2) and tcsetattr(3) only.
void write_all_raw(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void give_terminal_back() {
    write_all_raw(g_raw_out_fd, kLeaveAltScreen);
    ::tcsetattr(g_raw_in_fd, TCSANOW, &g_saved_settings);
}

extern "C" void restore_terminal_on_signal(int sig) {
    const int saved_errno = errno;
    if (g_raw_active) {
        g_raw_active = 0;
        give_terminal_back();
    }
    // The signal is blocked while this runs: raised again, it is delivered under the earlier
    // disposition (by default, the end of the process) as soon as the handler returns.
    ::sigaction(sig, sig == SIGTERM ? &g_previous_term : &g_previous_hup, nullptr);
    ::raise(sig);
    errno = saved_errno;
}

void install_signal_restore() {
    struct sigaction action {};
    action.sa_handler = restore_terminal_on_signal;
    sigemptyset(&action.sa_mask);
    for (int sig : kRestoringSignals) sigaddset(&action.sa_mask, sig);
    ::sigaction(SIGTERM, &action, &g_previous_term);
    ::sigaction(SIGHUP, &action, &g_previous_hup);
}

void remove_signal_restore() {
    ::sigaction(SIGTERM, &g_previous_term, nullptr);
    ::sigaction(SIGHUP, &g_previous_hup, nullptr);
}

}  // namespace

termios RawModeGuard::raw_settings(termios saved) {
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    return raw;
}

Result<RawModeGuard> RawModeGuard::enter(int in_fd, int out_fd) {
    termios saved{};
    if (::tcgetattr(in_fd, &saved) != 0) return fail_errno(errno);
    const termios raw = raw_settings(saved);

    g_saved_settings = saved;
    g_raw_in_fd = in_fd;
    g_raw_out_fd = out_fd;
    install_signal_restore();
    g_raw_active = 1;
    if (::tcsetattr(in_fd, TCSANOW, &raw) != 0) {
        const int err = errno;
        g_raw_active = 0;
        remove_signal_restore();
        return fail_errno(err);
    }
    RawModeGuard guard(in_fd, out_fd);
    guard.active_ = true;
    std::fflush(stdout);  // what was written before stays on the main screen
    write_all_raw(out_fd, kEnterAltScreen);
    return guard;
}

RawModeGuard::RawModeGuard(RawModeGuard&& other) noexcept
    : in_fd_(other.in_fd_), out_fd_(other.out_fd_), active_(other.active_) {
    other.active_ = false;
}

RawModeGuard::~RawModeGuard() { (void)restore(); }

Result<void> RawModeGuard::restore() {
    if (!active_) return {};
    active_ = false;
    // Blocked while the terminal is given back, so the handler cannot do it a second time
    // halfway through.
    sigset_t block, previous;
    sigemptyset(&block);
    for (int sig : kRestoringSignals) sigaddset(&block, sig);
    ::pthread_sigmask(SIG_BLOCK, &block, &previous);
    std::fflush(stdout);
    int err = 0;
    if (g_raw_active) {
        g_raw_active = 0;
        write_all_raw(out_fd_, kLeaveAltScreen);
        if (::tcsetattr(in_fd_, TCSANOW, &g_saved_settings) != 0) err = errno;
    }
    remove_signal_restore();
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (err != 0) return fail_errno(err);
    return {};
}

}  // namespace tavik::term
