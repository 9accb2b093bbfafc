#include "tavik/daemon_client/identity.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace tavik::daemon_client {
namespace {

// A listener on 127.0.0.1 with a port of the system's choice.
int listen_loopback(std::uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

// A child that reports on the pipe once it is ready and then waits to be killed. It may switch
// to another user first, and may open a listener of its own after that (reporting its port).
pid_t child(int ready_fd, std::optional<uid_t> become, bool own_listener) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (become && (::setgid(*become) != 0 || ::setuid(*become) != 0)) _exit(1);
    std::uint16_t port = 0;
    if (own_listener && listen_loopback(&port) < 0) _exit(1);
    (void)!::write(ready_fd, &port, sizeof port);
    pause();
    _exit(0);
}

struct Child {
    pid_t pid;
    std::uint16_t port;  // of its own listener, if any
};

Child start_child(std::optional<uid_t> become, bool own_listener) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = child(fds[1], become, own_listener);
    std::uint16_t port = 0;
    EXPECT_EQ(::read(fds[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ::close(fds[0]);
    ::close(fds[1]);
    return {pid, port};
}

TEST(DaemonIdentity, OnlyTheProcessHoldingThePortCounts) {
    std::uint16_t port = 0;
    int listener = listen_loopback(&port);
    ASSERT_GE(listener, 0);
    std::uint16_t unused_port = 0;
    ::close(listen_loopback(&unused_port));
    const auto self = static_cast<std::uint32_t>(getpid());

    Child forked = start_child(std::nullopt, false);  // holds our listener, as a daemon does
    pid_t sleeper = fork();                           // another program: a reused pid
    if (sleeper == 0) {
        execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Until the exec the child still shares our descriptors.
    for (int i = 0; i < 400; ++i) {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(sleeper) + "/exe", ec);
        if (!ec && exe.filename() == "sleep") break;
        usleep(5000);
    }
    struct Case {
        const char* what;
        std::uint32_t pid;
        std::uint16_t port;
        bool ours;
    };
    for (const auto& c : {Case{"the listener's process", self, port, true},
                          Case{"a child sharing the listener", static_cast<std::uint32_t>(forked.pid), port, true},
                          Case{"a process without it", static_cast<std::uint32_t>(sleeper), port, false},
                          Case{"nothing listening", self, unused_port, false}, Case{"port 0", self, 0, false},
                          Case{"pid 0", 0, port, false}})
        EXPECT_EQ(daemon_holds_port(c.pid, c.port), c.ours) << c.what;
    for (pid_t p : {forked.pid, sleeper}) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
    ::close(listener);
    EXPECT_FALSE(daemon_holds_port(self, port));
}

TEST(DaemonIdentity, AnotherUsersProcessOrListenerNeverCounts) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    constexpr uid_t nobody = 65534;
    std::uint16_t port = 0;
    int listener = listen_loopback(&port);
    ASSERT_GE(listener, 0);
    // Our listener, held by a process that runs as somebody else.
    Child holder = start_child(nobody, false);
    // Somebody else's listener in somebody else's process.
    Child foreign = start_child(nobody, true);
    ASSERT_NE(foreign.port, 0);
    ::close(listener);  // only the other user's process holds it now
    EXPECT_FALSE(daemon_holds_port(static_cast<std::uint32_t>(holder.pid), port));
    EXPECT_FALSE(daemon_holds_port(static_cast<std::uint32_t>(foreign.pid), foreign.port));
    for (pid_t p : {holder.pid, foreign.pid}) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
}

}  // namespace
}  // namespace tavik::daemon_client
