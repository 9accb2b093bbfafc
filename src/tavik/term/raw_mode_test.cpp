/*
 * Runs RawModeGuard on the slave side of a pseudo-terminal while its escape sequences go into a
 * separate pipe, so settings and output can be checked apart. The tests take the settings before
 * entering, then compare them after the guard has gone by scope, exception, move or signal. The
 * signal case needs a forked child, whose terminal and pipe the parent shares and inspects once it
 * has ended.
 */
#include "tavik/term/raw_mode.hpp"

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace tavik::term {
namespace {

// A pseudo-terminal whose slave side stands for the user's terminal, and a pipe that takes
// what the guard writes to standard output.
struct Terminal {
    int master = -1, slave = -1;
    int pipe_r = -1, pipe_w = -1;

    Terminal() {
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        int p[2];
        if (::pipe(p) != 0) throw std::runtime_error("pipe");
        pipe_r = p[0];
        pipe_w = p[1];
        ::fcntl(pipe_r, F_SETFL, O_NONBLOCK);
    }
    ~Terminal() {
        for (int fd : {master, slave, pipe_r, pipe_w})
            if (fd >= 0) ::close(fd);
    }
    termios settings() const {
        termios t{};
        ::tcgetattr(slave, &t);
        return t;
    }
    // Empties the pipe, so each call gives only what came since the last one. The read end is
    // non-blocking because this object keeps the write end open: a read of the empty pipe fails
    // and ends the loop instead of waiting.
    std::string written() const {
        std::string out;
        char buf[256];
        for (ssize_t n; (n = ::read(pipe_r, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
};

// Compares the fields that raw_settings changes; the rest of termios is not looked at.
bool same(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag && a.c_cc[VMIN] == b.c_cc[VMIN] &&
           a.c_cc[VTIME] == b.c_cc[VTIME];
}

TEST(RawMode, SwitchesOffLineInputAndProcessingThenGivesEverythingBack) {
    Terminal t;
    const termios before = t.settings();
    // Without line mode at the start, the checks for cleared flags would prove less.
    ASSERT_TRUE(before.c_lflag & ICANON);
    {
        auto guard = RawModeGuard::enter(t.slave, t.pipe_w);
        ASSERT_TRUE(guard) << guard.error().message();
        const termios raw = t.settings();
        for (tcflag_t flag : {ICANON, ECHO, ISIG, IEXTEN}) EXPECT_FALSE(raw.c_lflag & flag) << flag;
        for (tcflag_t flag : {IXON, ICRNL}) EXPECT_FALSE(raw.c_iflag & flag) << flag;
        EXPECT_FALSE(raw.c_oflag & OPOST);
        EXPECT_EQ(t.written(), "\x1b[?1049h");
    }
    EXPECT_TRUE(same(t.settings(), before));
    EXPECT_EQ(t.written(), "\x1b[?1049l");
}

TEST(RawMode, RestoredOnAnExceptionAndOnlyOnce) {
    Terminal t;
    const termios before = t.settings();
    try {
        auto guard = RawModeGuard::enter(t.slave, t.pipe_w);
        ASSERT_TRUE(guard);
        throw std::runtime_error("drawing failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(same(t.settings(), before));
    EXPECT_EQ(t.written(), "\x1b[?1049h\x1b[?1049l");

    auto guard = RawModeGuard::enter(t.slave, t.pipe_w);
    ASSERT_TRUE(guard);
    // The move clears active_ in the source, so only `moved` gives the terminal back. Its second
    // restore finds active_ false and succeeds without writing.
    RawModeGuard moved = std::move(*guard);
    EXPECT_TRUE(moved.restore());
    EXPECT_TRUE(moved.restore());
    EXPECT_TRUE(same(t.settings(), before));
    EXPECT_EQ(t.written(), "\x1b[?1049h\x1b[?1049l");  // the moved-from guard left nothing to do
}

TEST(RawMode, NotATerminalFailsAndChangesNothing) {
    Terminal t;
    // A pipe has no terminal settings: tcgetattr fails before handlers are installed or anything
    // is written.
    auto guard = RawModeGuard::enter(t.pipe_r, t.pipe_w);
    EXPECT_FALSE(guard);
    EXPECT_EQ(t.written(), "");
}

TEST(RawMode, TerminatingSignalRestoresTheTerminalThenEndsTheProcess) {
    for (int sig : {SIGTERM, SIGHUP}) {
        Terminal t;
        const termios before = t.settings();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto guard = RawModeGuard::enter(t.slave, t.pipe_w);
            if (!guard) ::_exit(3);
            ::raise(sig);
            ::_exit(4);  // not reached: the signal ends the process
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The printed status tells the failures apart: exit code 3 (enter failed) shows as 768, 4
        // (the signal did not end the child) as 1024.
        ASSERT_TRUE(WIFSIGNALED(status)) << sig << " status " << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        // Settings belong to the terminal, not to the process, so the parent sees what the child's
        // handler restored.
        EXPECT_TRUE(same(t.settings(), before)) << sig;
        EXPECT_EQ(t.written(), "\x1b[?1049h\x1b[?1049l") << sig;
    }
}

}  // namespace
}  // namespace tavik::term
