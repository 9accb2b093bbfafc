/*
 * Finds processes through /proc, read afresh on each call, and signals them. The numeric entries
 * there feed both the search by executable name and the parent-to-children map from which a
 * process tree is built. Pids given by callers pass through as_pid() before a signal is sent.
 * Processes can vanish between two steps, so an entry that can no longer be read is skipped.
 */
#include "tavik/core/process.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

namespace tavik::core {

namespace {

// pid_t is signed and 0 / -1 / negatives address process groups: only a plain positive pid is a process.
std::optional<pid_t> as_pid(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
    return static_cast<pid_t>(pid);
}

struct ProcStat {
    char state = '?';
    pid_t ppid = 0;
};

// Reads state and parent of /proc/<pid>/stat; the command name in parentheses may hold spaces.
std::optional<ProcStat> read_stat(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The last parenthesis is the one that closes the name, which may itself contain some: "7 (a)
    // b) S 1 ..." yields state S and parent 1.
    auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    ProcStat st;
    rest >> st.state >> st.ppid;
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
        // The whole name must be a number, which leaves out entries such as "self" or "meminfo".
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
    // The list grows while it is walked, level by level; an index is used because push_back may
    // invalidate iterators.
    for (size_t i = 0; i < tree.size(); ++i) {
        auto [b, e] = children.equal_range(tree[i]);
        for (auto it = b; it != e; ++it) tree.push_back(it->second);
    }
    return tree;
}

bool signal_tree(std::uint32_t pid, int sig) {
    auto p = as_pid(pid);
    if (!p) return false;
    // Collect the tree before the first signal: once a parent dies its children get a new parent
    // and could no longer be found through it.
    auto tree = process_tree(*p);
    bool root_ok = ::kill(*p, sig) == 0;
    for (size_t i = 1; i < tree.size(); ++i) ::kill(tree[i], sig);
    // The result tells only whether the root was signalled; failures among descendants are
    // ignored, as they may already have ended.
    return root_ok;
}

}  // namespace

bool is_process_alive(std::uint32_t pid) {
    auto p = as_pid(pid);
    if (!p) return false;
    // Signal 0 only probes; EPERM means the process exists but belongs to someone else.
    if (::kill(*p, 0) != 0 && errno != EPERM) return false;
    // A zombie still answers the probe, so its state has to be read as well.
    auto st = read_stat(*p);
    return st && st->state != 'Z' && st->state != 'X';
}

std::vector<std::uint32_t> list_pids_by_image(std::string_view image) {
    std::vector<std::uint32_t> out;
    uid_t me = getuid();
    for (pid_t pid : all_pids()) {
        std::string base = "/proc/" + std::to_string(pid);
        struct stat st{};
        if (::stat(base.c_str(), &st) != 0 || st.st_uid != me) continue;
        if (exe_file_name(base + "/exe") == image) out.push_back(static_cast<std::uint32_t>(pid));
    }
    // readdir() promises no order, so the ascending one is made here.
    std::sort(out.begin(), out.end());
    return out;
}

bool terminate_process_tree(std::uint32_t pid) { return signal_tree(pid, SIGTERM); }

bool kill_process_tree(std::uint32_t pid) { return signal_tree(pid, SIGKILL); }

std::string current_exe_name() {
    std::string name = exe_file_name("/proc/self/exe");
    return name.empty() ? "tavik" : name;
}

}  // namespace tavik::core
