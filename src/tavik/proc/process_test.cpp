#include "tavik/proc/process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace tavik::proc {
namespace {

TEST(Process, AliveIsExact) {
    EXPECT_TRUE(is_process_alive(static_cast<std::uint32_t>(getpid())));
    EXPECT_FALSE(is_process_alive(0));            // would address our process group
    EXPECT_FALSE(is_process_alive(4294967295u));  // -1 as pid_t: every process
    EXPECT_FALSE(is_process_alive(4194304u + 7));

    pid_t child = fork();
    if (child == 0) _exit(0);
    // A zombie is not alive; once reaped the pid names nothing.
    while (true) {
        if (!is_process_alive(static_cast<std::uint32_t>(child))) break;
        usleep(1000);
    }
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(is_process_alive(static_cast<std::uint32_t>(child)));
}

// A child with a child of its own, both waiting until killed (the child never reaps it). It
// returns once the grandchild exists: a tree signalled before the grandchild is forked would
// leave it behind, holding the test runner's output open. -1 when the pipe or fork fails.
pid_t child_with_grandchild() {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        if (fork() == 0) pause();  // grandchild
        char byte = 1;
        (void)!write(ready[1], &byte, 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    const bool reported = child > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    return reported ? child : -1;
}

TEST(Process, ImageListingAndTreeSignals) {
    auto mine = list_pids_by_image(current_exe_name());
    EXPECT_TRUE(std::ranges::find(mine, static_cast<std::uint32_t>(getpid())) != mine.end());
    EXPECT_TRUE(list_pids_by_image("no-such-image-name").empty());

    const pid_t child = child_with_grandchild();
    ASSERT_GT(child, 0);
    EXPECT_TRUE(terminate_process_tree(static_cast<std::uint32_t>(child)));
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_FALSE(kill_process_tree(static_cast<std::uint32_t>(child)));
    EXPECT_FALSE(kill_process_tree(0));
}

// A tree is taken as it is, with start times, and later signalled only where each member is
// still the same process: not a pid that names another process by then, nor a zombie.
TEST(Process, TreeMembersAreSignalledOnlyWhileTheyAreThemselves) {
    const pid_t child = child_with_grandchild();
    ASSERT_GT(child, 0);
    const auto members = process_tree_members(static_cast<std::uint32_t>(child));
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].pid, static_cast<std::uint32_t>(child));
    EXPECT_EQ(signal_tree_members({TreeMember{members[0].pid, members[0].start_time + 1}}, SIGKILL), 0u)
        << "another start time is another process";
    EXPECT_TRUE(is_process_alive(members[0].pid));
    EXPECT_EQ(signal_tree_members({members[1]}, SIGKILL), 1u);
    while (is_process_alive(members[1].pid)) usleep(1000);
    EXPECT_EQ(signal_tree_members({members[1]}, SIGKILL), 0u) << "a zombie is signalled no more";
    EXPECT_EQ(signal_tree_members({members[0]}, SIGKILL), 1u);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(process_tree_members(static_cast<std::uint32_t>(child)).empty());
    EXPECT_TRUE(process_tree_members(0).empty());
}

// A child that waits until it is killed; `exec_sleep` makes it another program, which keeps none
// of our close-on-exec descriptors.
pid_t waiting_child(bool exec_sleep) {
    pid_t pid = fork();
    if (pid == 0) {
        if (exec_sleep) execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        pause();
        _exit(0);
    }
    if (exec_sleep)
        for (int i = 0; i < 400; ++i) {
            std::error_code ec;
            auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
            if (!ec && exe.filename() == "sleep") break;
            usleep(5000);
        }
    return pid;
}

void end_child(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST(Process, SocketHoldersUsersAndStartTimes) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    const std::uint64_t inode = st.st_ino;
    const auto self = static_cast<std::uint32_t>(getpid());

    pid_t forked = waiting_child(false);  // shares the descriptor
    pid_t other = waiting_child(true);    // the same pid space, another program
    struct Case {
        const char* what;
        std::uint32_t pid;
        std::uint64_t inode;
        bool holds;
    };
    for (const auto& c :
         {Case{"self", self, inode, true}, Case{"forked child", static_cast<std::uint32_t>(forked), inode, true},
          Case{"other program", static_cast<std::uint32_t>(other), inode, false}, Case{"inode 0", self, 0, false},
          Case{"pid 0", 0, inode, false}, Case{"pid -1", 4294967295u, inode, false}})
        EXPECT_EQ(process_holds_socket(c.pid, c.inode), c.holds) << c.what;
    ::close(fd);
    EXPECT_FALSE(process_holds_socket(self, inode));

    EXPECT_EQ(process_uid(self), getuid());
    EXPECT_EQ(process_uid(static_cast<std::uint32_t>(other)), getuid());
    auto started = process_start_time(static_cast<std::uint32_t>(other));
    ASSERT_TRUE(started);
    EXPECT_GE(*started, *process_start_time(self));
    EXPECT_EQ(process_start_time(static_cast<std::uint32_t>(other)), started);
    for (pid_t p : {forked, other}) end_child(p);
    EXPECT_FALSE(process_uid(static_cast<std::uint32_t>(other)));
    EXPECT_FALSE(process_start_time(static_cast<std::uint32_t>(other)));
    EXPECT_FALSE(process_uid(0));
}

TEST(Process, DetachedSpawn) {
    auto dir = std::filesystem::temp_directory_path() / ("tavik-spawn-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto out = dir / "out";
    // A descriptor the caller left inheritable must not reach the detached process.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    std::string script =
        "f=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); { echo \"$f\"; echo \"$TAVIK_CLIENT_TYPE|$KEEP\"; "
        "cut -d' ' -f6 /proc/$$/stat; test -e /proc/$$/fd/" +
        std::to_string(leaked) + " && echo leaked || echo closed; } > " + out.string() + ".tmp && mv " + out.string() +
        ".tmp " + out.string();
    setenv("KEEP", "kept", 1);
    setenv("TAVIK_CLIENT_TYPE", "DESKTOP", 1);
    auto pid = spawn_detached("/bin/sh", {"-c", script}, {{"TAVIK_CLIENT_TYPE", "CLI"}});
    unsetenv("TAVIK_CLIENT_TYPE");
    ::close(leaked);
    ASSERT_TRUE(pid) << pid.error().report();
    EXPECT_GT(*pid, 0u);
    for (int i = 0; i < 400 && !std::filesystem::exists(out); ++i) usleep(5000);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    std::ifstream own_stat("/proc/self/stat");
    std::string own;
    std::getline(own_stat, own);
    std::istringstream fields(own.substr(own.rfind(')') + 2));
    std::string state, ppid, pgrp, sid;
    fields >> state >> ppid >> pgrp >> sid;
    std::string want_prefix = "/dev/null\n/dev/null\n/dev/null\nCLI|kept\n";
    EXPECT_TRUE(text.str().starts_with(want_prefix)) << text.str();
    EXPECT_TRUE(text.str().ends_with("\nclosed\n")) << text.str();
    // A session of its own.
    EXPECT_EQ(text.str().find("\n" + sid + "\n"), std::string::npos) << text.str();
    std::filesystem::remove_all(dir);

    auto missing = spawn_detached("/nonexistent/tavik", {}, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tavik::proc
