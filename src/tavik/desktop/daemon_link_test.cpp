/*
 * Checks lock reading and program lookup on plain files, and starting and stopping against the
 * real `tavik` in a private home. DaemonFixture puts a script in front of the program that writes
 * its arguments to a journal, so a test can show what was run and, by an empty journal, that
 * nothing was. Locks that name the wrong process are written by hand, with a sleeping process or a
 * Listener in the part of the foreign program. Processes noted in `started` are killed when the
 * fixture goes.
 */
#include "tavik/desktop/daemon_link.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tavik/daemon_client/identity.hpp"
#include "tavik/proc/process.hpp"
#include "tavik/test_support/private_home.hpp"

namespace tavik::desktop {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

void put_file(const fs::path& p, std::string_view text,
              fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, mode);
}

TEST(DesktopDaemonLock, OnlyNonNegativeIntegersCount) {
    test_support::TempDir dir;
    const fs::path lock = dir.path / "daemon.lock";
    // The port varies as well, up to 70000, which is beyond the TCP range, because read_lock_pid
    // must go by the pid alone.
    const struct {
        const char* text;
        std::optional<std::uint32_t> pid;
    } cases[] = {
        {R"({"pid": 42, "port": 3000, "started_at": "x"})", 42},
        {R"({"pid": 4294967338, "port": 70000})", 42},  // the pid's low 32 bits
        {R"({"pid": -1, "port": "3000"})", std::nullopt},
        {R"({"pid": 1.5, "port": 3000.0})", std::nullopt},
        {R"({"port": 0})", std::nullopt},
        {R"([3000])", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        put_file(lock, c.text);
        EXPECT_EQ(read_lock_pid(lock), c.pid) << c.text;
    }
    EXPECT_FALSE(read_lock_pid(dir.path / "missing"));
}

// Runs the real `tavik` (beside this test program) through a script that notes each call.
struct DaemonFixture {
    test_support::PrivateHome home;
    test_support::TempDir tools;
    fs::path real = fs::path(*proc::current_exe_path()).parent_path() / "tavik";
    // Built from `tools`, so it has to stay declared below it: members are initialised in the
    // order of their declaration.
    fs::path journal = tools.path / "calls.txt";
    std::vector<std::uint32_t> started;

    DaemonFixture() {
        // "$*" joins the arguments into one journal line such as "start --port 0", while "$@"
        // hands them on one by one. exec keeps the process id, so the spawned pid becomes that of
        // the real `tavik`.
        put_file(tools.path / "tavik-noted",
                 "#!/bin/sh\necho \"$*\" >> '" + journal.string() + "'\nexec '" + real.string() + "' \"$@\"\n",
                 fs::perms::owner_all);
    }
    ~DaemonFixture() {
        // The destructor body runs before the members are destroyed, so the daemons get their
        // signal before the temporary folders go.
        for (auto pid : started) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    DaemonLinkOptions options() const {
        DaemonLinkOptions o;
        o.home = home.path();
        // Contains a slash, so resolve_program takes it as it is; `path_list` matters only to a
        // test that sets a bare name.
        o.exe = tools.path / "tavik-noted";
        o.path_list = "/usr/bin:/bin";
        return o;
    }
    fs::path lock_of(const fs::path& h) const { return h / ".tavik" / "daemon.lock"; }
    // A daemon of its own under `h`, once its lock names it.
    std::uint32_t start_daemon_in(const fs::path& h) {
        // Starts the real program and not the script, so this call leaves no line in the journal.
        auto pid = proc::spawn_detached(real.string(), {"start", "--port", "0"}, {{"HOME", h.string()}});
        EXPECT_TRUE(pid);
        if (!pid) return 0;
        // Noted before the wait, so that a daemon which never writes its lock is killed as well.
        started.push_back(*pid);
        // Waits up to 300 times 50 ms, about 15 s. Comparing with the spawned pid keeps an older
        // lock in the folder from ending the wait early.
        for (int i = 0; i < 300; ++i) {
            if (read_lock_pid(lock_of(h)) == *pid) return *pid;
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "no daemon lock under " << h;
        return *pid;
    }
    // The script writes the journal, so an empty text means that it was never run.
    std::string calls() const { return test_support::slurp(journal); }
    bool wait_lock_gone() const {
        for (int i = 0; i < 200; ++i) {
            if (!fs::exists(lock_of(home.path()))) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
};

// Uses the same process list and liveness check as stop_daemon, so it is true exactly when a
// foreign `tavik` would hold a stop back.
bool other_tavik_runs() {
    for (auto pid : proc::list_pids_by_image("tavik"))
        if (proc::is_process_alive(pid)) return true;
    return false;
}

TEST(DesktopDaemonLink, StopsOnlyOurDaemonAndOnlyWhenNoOtherTavikRuns) {
    // Must come before the fixture starts its own daemon, which would otherwise be counted here.
    if (other_tavik_runs()) GTEST_SKIP() << "another tavik of this user runs here; this case needs none";
    DaemonFixture f;
    const std::uint32_t daemon = f.start_daemon_in(f.home.path());
    // A live daemon is reused: nothing is started.
    auto port = start_daemon(f.options());
    ASSERT_TRUE(port);
    EXPECT_EQ(port, daemon_client::lock_port_from_text(test_support::slurp(f.lock_of(f.home.path()))).value());
    EXPECT_EQ(f.calls(), "");

    // Another `tavik` of this user (a second daemon elsewhere) keeps the first one running.
    test_support::TempDir other_home;
    const std::uint32_t other = f.start_daemon_in(other_home.path);
    stop_daemon(f.options());
    // stop_daemon does not wait for what it spawns, so a script run by mistake needs a moment to
    // reach the journal before that is compared.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(f.calls(), "");
    EXPECT_TRUE(proc::is_process_alive(daemon));
    // Restarting waits its whole time-out, then leaves the lock of the daemon that still runs.
    EXPECT_FALSE(shutdown_daemon(f.options(), 3000ms));
    EXPECT_TRUE(fs::exists(f.lock_of(f.home.path())));
    EXPECT_TRUE(proc::is_process_alive(daemon));

    ::kill(static_cast<pid_t>(other), SIGKILL);
    // kill returns before the process is gone, and stop_daemon would still count it as alive and
    // do nothing. The wait is at most 100 times 20 ms, so 2 s.
    for (int i = 0; i < 100 && proc::is_process_alive(other); ++i) std::this_thread::sleep_for(20ms);
    stop_daemon(f.options());
    EXPECT_TRUE(f.wait_lock_gone());
    EXPECT_EQ(f.calls(), "stop -f\n");
    // The lock can vanish before the process has ended, so the exit gets a wait of its own.
    for (int i = 0; i < 100 && proc::is_process_alive(daemon); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(proc::is_process_alive(daemon));
}

// A listener on 127.0.0.1 with a port of the system's choice, that accepts nothing by itself.
struct Listener {
    // Non-blocking, so that was_connected returns at once when nobody has called.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    std::uint16_t port = 0;
    Listener() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // The kernel completes connections into this queue without an accept, so a contact made
        // during the test can still be found afterwards.
        EXPECT_EQ(::listen(fd, 8), 0);
        // The bind used port 0, so the number the system chose has to be read back.
        EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        port = ntohs(addr.sin_port);
    }
    ~Listener() { ::close(fd); }
    // Takes one connection out of the queue, so each contact is reported once.
    bool was_connected() const {
        int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) return false;
        ::close(peer);
        return true;
    }
};

TEST(DesktopDaemonLink, StaleLockWhosePortAnotherProgramHoldsStartsOurOwnDaemon) {
    // The lock's port is held by a program that is not the lock's pid: a daemon that died (its
    // pid gone, or given to another program since) and a port taken over by someone else.
    auto sleeper = proc::spawn_detached("/bin/sleep", {"30"}, {});
    ASSERT_TRUE(sleeper);
    // The first pid lies above the highest one Linux hands out, 2^22, so no process has it. The
    // second is alive but does not hold the port. Both locks must be turned down.
    for (const std::uint32_t stale_pid : {std::uint32_t{999999999}, *sleeper}) {
        DaemonFixture f;
        Listener foreign;
        put_file(f.lock_of(f.home.path()),
                 fmt::format(R"({{"pid": {}, "port": {}, "started_at": "x"}})", stale_pid, foreign.port));
        auto port = start_daemon(f.options());
        // Stands before the assertions so that the new daemon is killed even if one of them ends
        // the test. The comparison keeps the stale pid out of the list.
        if (auto pid = read_lock_pid(f.lock_of(f.home.path())); pid && *pid != stale_pid) f.started.push_back(*pid);
        EXPECT_EQ(f.calls(), "start --port 0\n") << stale_pid;
        ASSERT_TRUE(port) << stale_pid;
        EXPECT_NE(*port, foreign.port);
        EXPECT_EQ(port, daemon_client::lock_port_from_text(test_support::slurp(f.lock_of(f.home.path()))).value());
        EXPECT_FALSE(foreign.was_connected()) << "the foreign program was contacted, lock pid " << stale_pid;
    }
    ::kill(static_cast<pid_t>(*sleeper), SIGKILL);
}

TEST(DesktopDaemonLink, LockOfAnotherProgramIsNotStopped) {
    DaemonFixture f;
    auto sleeper = proc::spawn_detached("/bin/sleep", {"30"}, {});
    ASSERT_TRUE(sleeper);
    // Leaves the cleanup to the fixture, which also covers a test that ends early.
    f.started.push_back(*sleeper);
    // The pid is alive, so stop_daemon gets past its first check and turns back only because the
    // process is not among the `tavik` ones.
    put_file(f.lock_of(f.home.path()), fmt::format(R"({{"pid": {}, "port": 1}})", *sleeper));
    stop_daemon(f.options());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(f.calls(), "");
    EXPECT_TRUE(proc::is_process_alive(*sleeper));
    EXPECT_TRUE(fs::exists(f.lock_of(f.home.path())));
}

TEST(DesktopDaemonLink, WorkingFolderIsNeverSearched) {
    DaemonFixture f;
    test_support::TempDir cwd;
    const fs::path marker = cwd.path / "ran";
    // A decoy with the right name that leaves a marker if it is ever run.
    put_file(cwd.path / "tavik", "#!/bin/sh\ntouch '" + marker.string() + "'\n", fs::perms::owner_all);
    // The entry "::.:" splits into two empty entries, a "." and a last empty one, and all four are
    // skipped.
    for (const char* path : {"", ":", ".", "::.:", "relative:bin", ".:/nonexistent"})
        EXPECT_FALSE(resolve_program("tavik", path)) << path;
    // The same folder is found once it is given as an absolute path, so the refusals above come
    // from how the entries are written and not from the file.
    EXPECT_EQ(resolve_program("tavik", "/nonexistent:" + cwd.path.string()), cwd.path / "tavik");

    const fs::path before = fs::current_path();
    // The working folder belongs to the whole process, hence the saved path that is put back
    // further down.
    fs::current_path(cwd.path);
    DaemonLinkOptions o = f.options();
    o.exe = "tavik";
    o.path_list = "::.:";
    o.polls = 2;
    o.poll_sleep = 10ms;
    EXPECT_FALSE(start_daemon(o));
    put_file(f.lock_of(f.home.path()), R"({"pid": 1, "port": 1})");
    stop_daemon(o);
    fs::current_path(before);
    // Gives a decoy started in the background time to leave its marker before the check.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace tavik::desktop
