#pragma once
// Finding and stopping processes by pid and by executable name (through /proc and signals).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavik/error.hpp"

namespace tavik::proc {

// True when a process with this id exists (and is not a zombie).
bool is_process_alive(std::uint32_t pid);
// Pids of this user's processes whose executable's file name is `image`, in ascending order.
std::vector<std::uint32_t> list_pids_by_image(std::string_view image);
// Asks the process and every process started from it to end (SIGTERM); false when none could be signalled.
bool terminate_process_tree(std::uint32_t pid);
// The same with force (SIGKILL).
bool kill_process_tree(std::uint32_t pid);

// One process of a tree as it was when the tree was looked at.
struct TreeMember {
    std::uint32_t pid;
    std::uint64_t start_time;
};
// The process and every process started from it, the process first (empty when it is gone), each
// with its start time: once the process has ended its children are no longer found under it, and
// a pid alone may by then name another process.
std::vector<TreeMember> process_tree_members(std::uint32_t pid);
// Sends `sig` to every member still running as the same process; how many were signalled.
std::size_t signal_tree_members(const std::vector<TreeMember>& members, int sig);
// The file name of the running program's executable, "tavik" when it cannot be read.
std::string current_exe_name();
// The full path of the running program's executable.
Result<std::string> current_exe_path();

// The real user id of a process; nothing when there is no such process.
std::optional<std::uint32_t> process_uid(std::uint32_t pid);
// The moment a process started, in clock ticks since boot: together with the pid it names one
// process for good, where the pid alone may be given to another once the first has ended.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);
// Whether one of the process's open descriptors is the socket with this inode.
bool process_holds_socket(std::uint32_t pid, std::uint64_t inode);

// Starts `exe` with `args` (not counting argv[0]) as a process of its own session that outlives
// the caller: double fork and setsid, standard streams on /dev/null, the caller's environment
// with `env` laid over it, no other descriptor inherited but `pass_fd`, which the process gets as
// descriptor 3. Returns the new process's pid once it has exec'd; an exec failure comes back as
// the system's error.
Result<std::uint32_t> spawn_detached(const std::string& exe, const std::vector<std::string>& args,
                                     const std::vector<std::pair<std::string, std::string>>& env, int pass_fd = -1);

}  // namespace tavik::proc
