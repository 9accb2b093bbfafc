#include "tavik/proc/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

namespace tavik::proc {

namespace {

// pid_t is signed and 0 / -1 / negatives address process groups: only a plain positive pid is a process.
std::optional<pid_t> as_pid(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
    return static_cast<pid_t>(pid);
}

struct ProcStat {
    char state = '?';
    pid_t ppid = 0;
    std::uint64_t start_time = 0;  // clock ticks after boot
};

// Reads state, parent and start time of /proc/<pid>/stat; the command name in parentheses may
// hold spaces.
std::optional<ProcStat> read_stat(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    ProcStat st;
    rest >> st.state >> st.ppid;
    // Fields 5 to 21 lie between the parent and the start time (field 22).
    std::string skipped;
    for (int field = 5; field <= 21 && rest; ++field) rest >> skipped;
    rest >> st.start_time;
    if (!rest) return std::nullopt;
    return st;
}

std::vector<pid_t> all_pids() {
    std::vector<pid_t> pids;
    DIR* dir = opendir("/proc");
    if (!dir) return pids;
    while (dirent* e = readdir(dir)) {
        pid_t pid = 0;
        std::string_view name = e->d_name;
        auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (ec == std::errc() && p == name.data() + name.size() && pid > 0) pids.push_back(pid);
    }
    closedir(dir);
    return pids;
}

std::string exe_file_name(const std::string& link) {
    char buf[PATH_MAX];
    ssize_t n = readlink(link.c_str(), buf, sizeof buf);
    if (n <= 0) return {};
    std::string_view path(buf, static_cast<size_t>(n));
    // A replaced or deleted executable still names the process it started.
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The process and all its descendants, the root first.
std::vector<pid_t> process_tree(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    for (pid_t pid : all_pids())
        if (auto st = read_stat(pid)) children.emplace(st->ppid, pid);
    std::vector<pid_t> tree{root};
    for (size_t i = 0; i < tree.size(); ++i) {
        auto [b, e] = children.equal_range(tree[i]);
        for (auto it = b; it != e; ++it) tree.push_back(it->second);
    }
    return tree;
}

bool signal_tree(std::uint32_t pid, int sig) {
    auto p = as_pid(pid);
    if (!p) return false;
    auto tree = process_tree(*p);
    bool root_ok = ::kill(*p, sig) == 0;
    for (size_t i = 1; i < tree.size(); ++i) ::kill(tree[i], sig);
    return root_ok;
}

}  // namespace

bool is_process_alive(std::uint32_t pid) {
    auto p = as_pid(pid);
    if (!p) return false;
    if (::kill(*p, 0) != 0 && errno != EPERM) return false;
    auto st = read_stat(*p);
    return st && st->state != 'Z' && st->state != 'X';
}

std::vector<std::uint32_t> list_pids_by_image(std::string_view image) {
    std::vector<std::uint32_t> out;
    uid_t me = getuid();
    for (pid_t pid : all_pids()) {
        std::string base = "/proc/" + std::to_string(pid);
        struct stat st {};
        if (::stat(base.c_str(), &st) != 0 || st.st_uid != me) continue;
        if (exe_file_name(base + "/exe") == image) out.push_back(static_cast<std::uint32_t>(pid));
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool terminate_process_tree(std::uint32_t pid) { return signal_tree(pid, SIGTERM); }

bool kill_process_tree(std::uint32_t pid) { return signal_tree(pid, SIGKILL); }

std::vector<TreeMember> process_tree_members(std::uint32_t pid) {
    std::vector<TreeMember> members;
    auto p = as_pid(pid);
    if (!p || !read_stat(*p)) return members;
    for (pid_t member : process_tree(*p))
        if (auto st = read_stat(member))
            members.push_back(TreeMember{static_cast<std::uint32_t>(member), st->start_time});
    return members;
}

std::size_t signal_tree_members(const std::vector<TreeMember>& members, int sig) {
    std::size_t signalled = 0;
    for (const TreeMember& m : members) {
        auto p = as_pid(m.pid);
        if (!p) continue;
        auto st = read_stat(*p);
        if (!st || st->start_time != m.start_time || st->state == 'Z' || st->state == 'X') continue;
        if (::kill(*p, sig) == 0) ++signalled;
    }
    return signalled;
}

std::string current_exe_name() {
    std::string name = exe_file_name("/proc/self/exe");
    return name.empty() ? "tavik" : name;
}

Result<std::string> current_exe_path() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    if (n < 0) return fail_errno(errno);
    if (static_cast<size_t>(n) >= sizeof buf) return fail_errno(ENAMETOOLONG);
    return std::string(buf, static_cast<size_t>(n));
}

std::optional<std::uint32_t> process_uid(std::uint32_t pid) {
    auto p = as_pid(pid);
    if (!p) return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(*p) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("Uid:")) continue;
        std::istringstream fields(line.substr(4));
        std::uint32_t real = 0;
        if (fields >> real) return real;
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
    auto p = as_pid(pid);
    if (!p) return std::nullopt;
    auto st = read_stat(*p);
    if (!st) return std::nullopt;
    return st->start_time;
}

bool process_holds_socket(std::uint32_t pid, std::uint64_t inode) {
    auto p = as_pid(pid);
    if (!p || inode == 0) return false;
    const std::string dir = "/proc/" + std::to_string(*p) + "/fd";
    const std::string want = "socket:[" + std::to_string(inode) + "]";
    DIR* fds = opendir(dir.c_str());
    if (!fds) return false;  // gone, or not ours to look into
    bool found = false;
    char buf[64];
    while (dirent* e = readdir(fds)) {
        if (e->d_name[0] == '.') continue;
        ssize_t n = readlinkat(dirfd(fds), e->d_name, buf, sizeof buf);
        if (n > 0 && std::string_view(buf, static_cast<std::size_t>(n)) == want) {
            found = true;
            break;
        }
    }
    closedir(fds);
    return found;
}

namespace {

// What the helper processes of a detached spawn report back through the pipe. Each message is
// written whole in one write (far below PIPE_BUF), so messages of the two writers never mix.
struct SpawnMessage {
    char tag;  // 'P': the started pid, 'E': errno of a failed fork/exec
    int value;
};

void report(int fd, char tag, int value) {
    SpawnMessage m{tag, value};
    ssize_t ignored = ::write(fd, &m, sizeof m);
    (void)ignored;
}

// Runs in the grandchild, between fork and exec: only async-signal-safe calls from here on.
[[noreturn]] void exec_detached(const char* exe, char* const* argv, char* const* envp, int report_fd, int pass_fd,
                                int max_fd) {
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) {
        report(report_fd, 'E', errno);
        _exit(127);
    }
    for (int fd = 0; fd < 3; ++fd)
        if (null_fd != fd && ::dup2(null_fd, fd) < 0) {
            report(report_fd, 'E', errno);
            _exit(127);
        }
    if (null_fd > 2) ::close(null_fd);
    int first_closed = 3;
    if (pass_fd >= 0) {
        // The one descriptor handed on becomes 3; the report pipe moves out of its way first.
        if (report_fd == 3) report_fd = ::fcntl(report_fd, F_DUPFD_CLOEXEC, 4);
        if (pass_fd == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(pass_fd, 3) < 0) {
            report(report_fd, 'E', errno);
            _exit(127);
        }
        first_closed = 4;
    }
    // Nothing the caller holds open (sockets, pipes of its own caller) may leak into the daemon.
    if (::close_range(static_cast<unsigned>(first_closed), ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        for (int fd = first_closed; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Start with a clean signal state: dispositions ignored by the caller (nohup, a background
    // shell) would otherwise stay ignored in the daemon.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    ::execve(exe, argv, envp);
    report(report_fd, 'E', errno);
    _exit(127);
}

}  // namespace

Result<std::uint32_t> spawn_detached(const std::string& exe, const std::vector<std::string>& args,
                                     const std::vector<std::pair<std::string, std::string>>& env, int pass_fd) {
    // Everything the children need is built before fork: they may only make async-signal-safe calls.
    std::vector<std::string> arg_store{exe};
    arg_store.insert(arg_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : arg_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_store;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::string_view key = entry.substr(0, entry.find('='));
        bool overridden = std::ranges::any_of(env, [&](const auto& kv) { return kv.first == key; });
        if (!overridden) env_store.emplace_back(entry);
    }
    for (const auto& [k, v] : env) env_store.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    struct rlimit lim {};
    int max_fd = 1024;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        max_fd = static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 1 << 20));

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail_errno(errno);
    pid_t middle = ::fork();
    if (middle < 0) {
        int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return fail_errno(err);
    }
    if (middle == 0) {
        // The middle process only detaches: a new session, then the daemon as its child, which
        // is not a session leader and so can never take a controlling terminal again.
        ::close(fds[0]);
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild < 0) {
            report(fds[1], 'E', errno);
            _exit(1);
        }
        if (grandchild == 0) exec_detached(exe.c_str(), argv.data(), envp.data(), fds[1], pass_fd, max_fd);
        report(fds[1], 'P', static_cast<int>(grandchild));
        _exit(0);
    }
    ::close(fds[1]);
    while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    // The pipe ends when the grandchild has exec'd (close-on-exec) or died.
    std::optional<pid_t> started;
    std::optional<int> error;
    SpawnMessage m{};
    std::size_t have = 0;
    while (true) {
        ssize_t n = ::read(fds[0], reinterpret_cast<char*>(&m) + have, sizeof m - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
        if (have < sizeof m) continue;
        have = 0;
        if (m.tag == 'P')
            started = m.value;
        else if (m.tag == 'E' && !error)
            error = m.value;
    }
    ::close(fds[0]);
    if (error) return fail_errno(*error);
    if (!started) return fail("the detached process could not be started");
    return static_cast<std::uint32_t>(*started);
}

}  // namespace tavik::proc
