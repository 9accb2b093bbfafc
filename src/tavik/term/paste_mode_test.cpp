/*
 * Checks what PasteModeGuard writes and how the process ends after a normal exit, an exception or
 * a signal. Each case runs in a forked child, since a signal may end it. The child's standard
 * error goes into a pipe, and the parent compares the collected bytes with one turning-on followed
 * by one turning-off, then looks at the wait status.
 */
#include "tavik/term/paste_mode.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace tavik::term {
namespace {

struct ChildEnd {
    std::string err;  // what the child wrote to standard error
    int status = 0;
};

// Runs `body` in a child whose standard error is a pipe.
template <class F>
ChildEnd in_child(F body) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        struct rlimit no_core = {0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);  // SIGQUIT would dump one
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        body();
        ::_exit(0);
    }
    ::close(fds[1]);
    // With the parent's write end closed, the loop ends once the child is gone. Reading comes
    // before waitpid, or a child that filled the pipe would block for good.
    ChildEnd end;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) end.err.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, &end.status, 0);
    return end;
}

TEST(PasteMode, OffOnEveryWayOut) {
    ChildEnd normal = in_child([] { PasteModeGuard guard; });
    EXPECT_EQ(normal.err, "\033[?2004h\033[?2004l");
    ASSERT_TRUE(WIFEXITED(normal.status));

    ChildEnd thrown = in_child([] {
        try {
            PasteModeGuard guard;
            throw 1;
        } catch (int) {
        }
    });
    EXPECT_EQ(thrown.err, "\033[?2004h\033[?2004l");

    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        // An ignored signal stays ignored across fork and exec, so the default is set first;
        // otherwise raise could return and the child exit with 3.
        ChildEnd killed = in_child([sig] {
            ::signal(sig, SIG_DFL);
            PasteModeGuard guard;
            ::raise(sig);
            ::_exit(3);  // not reached: the signal ends the child
        });
        EXPECT_EQ(killed.err, "\033[?2004h\033[?2004l") << sig;
        ASSERT_TRUE(WIFSIGNALED(killed.status)) << sig;
        EXPECT_EQ(WTERMSIG(killed.status), sig);
    }
}

TEST(PasteMode, IgnoredSignalsStayIgnoredAndHandlersComeBack) {
    ChildEnd end = in_child([] {
        ::signal(SIGHUP, SIG_IGN);
        ::signal(SIGTERM, SIG_DFL);
        {
            PasteModeGuard guard;
            ::raise(SIGHUP);  // ignored: nothing happens
        }
        struct sigaction now;
        ::sigaction(SIGTERM, nullptr, &now);
        if (now.sa_handler != SIG_DFL) ::_exit(4);
        ::_exit(0);
    });
    // The single turning-off comes from the destructor; a normal exit shows that SIGHUP did not
    // end the child.
    EXPECT_EQ(end.err, "\033[?2004h\033[?2004l");
    ASSERT_TRUE(WIFEXITED(end.status));
    EXPECT_EQ(WEXITSTATUS(end.status), 0);
}

}  // namespace
}  // namespace tavik::term
