#include "tavik/term/line_mode.hpp"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "tavik/term/out.hpp"

namespace tavik::term {

namespace {

// Written before `g_active` is set and read only while it is.
termios g_saved{};
volatile std::sig_atomic_t g_active = 0;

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

}  // namespace

void restore_line_mode() {
    if (!g_active) return;
    g_active = 0;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
}

LineInputMode::LineInputMode(StdinPump& pump) : pump_(pump) {
    if (!stdin_is_terminal()) return;
    termios saved{};
    if (::tcgetattr(STDIN_FILENO, &saved) != 0) return;
    termios editing = saved;
    editing.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
    editing.c_cc[VMIN] = 1;
    editing.c_cc[VTIME] = 0;
    g_saved = saved;
    g_active = 1;  // before the change, so that a signal arriving during it restores
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &editing) != 0) {
        g_active = 0;
        return;
    }
    static const bool registered = std::atexit(restore_at_exit) == 0;
    (void)registered;
    editor_ = LineEditor(static_cast<char>(saved.c_cc[VERASE]), static_cast<char>(saved.c_cc[VEOF]));
    pump_.attach_editor(editor_, echo);
    active_ = true;
}

LineInputMode::~LineInputMode() {
    if (!active_) return;
    pump_.detach_editor();
    restore_line_mode();
}

}  // namespace tavik::term
