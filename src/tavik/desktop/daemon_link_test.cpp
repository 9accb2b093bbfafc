#include "tavik/desktop/daemon_link.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tavik/proc/process.hpp"
#include "tavik/test_support/private_home.hpp"

namespace tavik::desktop {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

void put_file(const fs::path& p, std::string_view text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, mode);
}

TEST(DesktopDaemonLock, OnlyNonNegativeIntegersCount) {
    test_support::TempDir dir;
    const fs::path lock = dir.path / "daemon.lock";
    const struct {
        const char* text;
        std::optional<std::string> port;
        std::optional<std::uint32_t> pid;
    } cases[] = {
        {R"({"pid": 42, "port": 3000, "started_at": "x"})", "3000", 42},
        {R"({"pid": 4294967338, "port": 70000})", "70000", 42},  // the pid's low 32 bits
        {R"({"pid": -1, "port": "3000"})", std::nullopt, std::nullopt},
        {R"({"pid": 1.5, "port": 3000.0})", std::nullopt, std::nullopt},
        {R"({"port": 0})", "0", std::nullopt},
        {R"([3000])", std::nullopt, std::nullopt},
        {"not json", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        put_file(lock, c.text);
        const LockInfo info = read_daemon_lock(lock);
        EXPECT_EQ(info.port_text, c.port) << c.text;
        EXPECT_EQ(info.pid, c.pid) << c.text;
    }
    EXPECT_FALSE(read_daemon_lock(dir.path / "missing").port_text);
    // An address that does not parse never connects.
    for (const char* port : {"0", "70000", "65536", "", "12a"}) EXPECT_FALSE(probe_daemon(port, 100ms)) << port;
}

// Runs the real `tavik` (beside this test program) through a script that notes each call.
struct DaemonFixture {
    test_support::PrivateHome home;
    test_support::TempDir tools;
    fs::path real = fs::path(*proc::current_exe_path()).parent_path() / "tavik";
    fs::path journal = tools.path / "calls.txt";
    std::vector<std::uint32_t> started;

    DaemonFixture() {
        put_file(tools.path / "tavik-noted",
                 "#!/bin/sh\necho \"$*\" >> '" + journal.string() + "'\nexec '" + real.string() + "' \"$@\"\n",
                 fs::perms::owner_all);
    }
    ~DaemonFixture() {
        for (auto pid : started) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    DaemonLinkOptions options() const {
        DaemonLinkOptions o;
        o.home = home.path();
        o.exe = tools.path / "tavik-noted";
        o.path_list = "/usr/bin:/bin";
        return o;
    }
    fs::path lock_of(const fs::path& h) const { return h / ".tavik" / "daemon.lock"; }
    // A daemon of its own under `h`, once its lock names it.
    std::uint32_t start_daemon_in(const fs::path& h) {
        auto pid = proc::spawn_detached(real.string(), {"start", "--port", "0"}, {{"HOME", h.string()}});
        EXPECT_TRUE(pid);
        if (!pid) return 0;
        started.push_back(*pid);
        for (int i = 0; i < 300; ++i) {
            if (read_daemon_lock(lock_of(h)).pid == *pid) return *pid;
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "no daemon lock under " << h;
        return *pid;
    }
    std::string calls() const { return test_support::slurp(journal); }
    bool wait_lock_gone() const {
        for (int i = 0; i < 200; ++i) {
            if (!fs::exists(lock_of(home.path()))) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
};

bool other_tavik_runs() {
    for (auto pid : proc::list_pids_by_image("tavik"))
        if (proc::is_process_alive(pid)) return true;
    return false;
}

TEST(DesktopDaemonLink, StopsOnlyOurDaemonAndOnlyWhenNoOtherTavikRuns) {
    if (other_tavik_runs()) GTEST_SKIP() << "another tavik of this user runs here; this case needs none";
    DaemonFixture f;
    const std::uint32_t daemon = f.start_daemon_in(f.home.path());
    // A live daemon is reused: nothing is started.
    auto port = start_daemon(f.options());
    ASSERT_TRUE(port);
    EXPECT_EQ(std::to_string(*port), read_daemon_lock(f.lock_of(f.home.path())).port_text);
    EXPECT_EQ(f.calls(), "");

    // Another `tavik` of this user (a second daemon elsewhere) keeps the first one running.
    test_support::TempDir other_home;
    const std::uint32_t other = f.start_daemon_in(other_home.path);
    stop_daemon(f.options());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(f.calls(), "");
    EXPECT_TRUE(proc::is_process_alive(daemon));
    // Restarting waits its whole time-out, then leaves the lock of the daemon that still runs.
    EXPECT_FALSE(shutdown_daemon(f.options(), 3000ms));
    EXPECT_TRUE(fs::exists(f.lock_of(f.home.path())));
    EXPECT_TRUE(proc::is_process_alive(daemon));

    ::kill(static_cast<pid_t>(other), SIGKILL);
    for (int i = 0; i < 100 && proc::is_process_alive(other); ++i) std::this_thread::sleep_for(20ms);
    stop_daemon(f.options());
    EXPECT_TRUE(f.wait_lock_gone());
    EXPECT_EQ(f.calls(), "stop -f\n");
    for (int i = 0; i < 100 && proc::is_process_alive(daemon); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(proc::is_process_alive(daemon));
}

TEST(DesktopDaemonLink, LockOfAnotherProgramIsNotStopped) {
    DaemonFixture f;
    auto sleeper = proc::spawn_detached("/bin/sleep", {"30"}, {});
    ASSERT_TRUE(sleeper);
    f.started.push_back(*sleeper);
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
    put_file(cwd.path / "tavik", "#!/bin/sh\ntouch '" + marker.string() + "'\n", fs::perms::owner_all);
    for (const char* path : {"", ":", ".", "::.:", "relative:bin", ".:/nonexistent"})
        EXPECT_FALSE(resolve_program("tavik", path)) << path;
    EXPECT_EQ(resolve_program("tavik", "/nonexistent:" + cwd.path.string()), cwd.path / "tavik");

    const fs::path before = fs::current_path();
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
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace tavik::desktop
