#include "tavik/term/line_mode.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "tavik/term/out.hpp"
#include "tavik/term/paste_mode.hpp"

namespace tavik::term {

namespace {

// Written before `g_session` is set and read only while it is.
termios g_saved{};
termios g_editing{};
// A guard holds the terminal (and wants it back after a stop); its settings are applied now.
volatile std::sig_atomic_t g_session = 0;
volatile std::sig_atomic_t g_active = 0;
struct sigaction g_previous_stop {};
struct sigaction g_previous_continue {};

extern "C" void restore_at_exit() { restore_line_mode(); }

// Keys show where the kernel's echo would show them: on the terminal of standard input, which is
// normally open for writing as well; one open for reading only echoes on standard error. An echo
// that cannot be written changes nothing of the input.
void echo(std::string_view keys) {
    while (!keys.empty()) {
        const ssize_t n = ::write(STDIN_FILENO, keys.data(), keys.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EBADF) (void)write_err(keys);
            return;
        }
        keys.remove_prefix(static_cast<std::size_t>(n));
    }
}

EditKeys keys_of(const termios& t) {
    EditKeys k;
    k.erase = static_cast<char>(t.c_cc[VERASE]);
    k.word_erase = static_cast<char>(t.c_cc[VWERASE]);
    k.kill = static_cast<char>(t.c_cc[VKILL]);
    k.literal_next = static_cast<char>(t.c_cc[VLNEXT]);
    k.reprint = static_cast<char>(t.c_cc[VREPRINT]);
    k.eof = static_cast<char>(t.c_cc[VEOF]);
    return k;
}

// Async-signal-safe, as everything below: CTRL+Z gives the shell its terminal as it was, then
// stops the process as the signal's default would have.
extern "C" void stop_in_line_mode(int sig) {
    const int saved_errno = errno;
    if (g_active) {
        g_active = 0;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
    }
    paste_mode_suspend();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    struct sigaction ours {};
    ::sigaction(sig, &dfl, &ours);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    ::raise(sig);
    ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);  // stops here until SIGCONT
    ::sigaction(sig, &ours, nullptr);
    errno = saved_errno;
}

// Continued (`fg`): the mode again, while we are the terminal's foreground, and the editor told
// to draw its prompt and line.
extern "C" void continue_in_line_mode(int) {
    const int saved_errno = errno;
    if (g_session && !g_active && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp()) {
        g_active = 1;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &g_editing);
        paste_mode_resume();
        note_continued();
    }
    errno = saved_errno;
}

void install_stop_handlers() {
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = stop_in_line_mode;
    ::sigaction(SIGTSTP, nullptr, &g_previous_stop);
    // A stop key we were started to ignore stays ignored.
    if (g_previous_stop.sa_handler != SIG_IGN) ::sigaction(SIGTSTP, &sa, nullptr);
    sa.sa_handler = continue_in_line_mode;
    ::sigaction(SIGCONT, &sa, &g_previous_continue);
}

void remove_stop_handlers() {
    ::sigaction(SIGTSTP, &g_previous_stop, nullptr);
    ::sigaction(SIGCONT, &g_previous_continue, nullptr);
}

// Holds off the stop and continue handlers while the mode changes under them.
class StopsBlocked {
public:
    StopsBlocked() {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGTSTP);
        sigaddset(&block, SIGCONT);
        ::pthread_sigmask(SIG_BLOCK, &block, &previous_);
    }
    ~StopsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    StopsBlocked(const StopsBlocked&) = delete;
    StopsBlocked& operator=(const StopsBlocked&) = delete;

private:
    sigset_t previous_;
};

}  // namespace

void restore_line_mode() {
    g_session = 0;
    if (!g_active) return;
    g_active = 0;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
}

void show_prompt(std::string_view prompt) {
    (void)write_err(prompt);  // a prompt that cannot be shown changes nothing of the input
    stdin_pump().prompt_shown(prompt);
}

LineInputMode::LineInputMode(StdinPump& pump) : pump_(pump) {
    if (!stdin_is_terminal()) return;
    termios saved{};
    if (::tcgetattr(STDIN_FILENO, &saved) != 0) return;
    termios editing = saved;
    editing.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
    editing.c_cc[VMIN] = 1;
    editing.c_cc[VTIME] = 0;
    StopsBlocked blocked;
    pump_.pause();
    // What line mode has finished (lines, a CTRL+D) is read as line mode hands it over.
    pump_.take_ready();
    g_saved = saved;
    g_editing = editing;
    g_session = 1;
    g_active = 1;  // before the change, so that a signal arriving during it restores
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &editing) != 0) {
        g_active = 0;
        g_session = 0;
        pump_.resume();
        return;
    }
    static const bool registered = std::atexit(restore_at_exit) == 0;
    (void)registered;
    install_stop_handlers();
    editor_ = LineEditor(keys_of(saved));
    pump_.attach_editor(editor_, echo);
    active_ = true;
    pump_.resume();
}

LineInputMode::~LineInputMode() {
    if (!active_) return;
    StopsBlocked blocked;
    pump_.pause();
    pump_.detach_editor();
    remove_stop_handlers();
    restore_line_mode();
    pump_.resume();
}

}  // namespace tavik::term
