#pragma once
// Finding and stopping processes by pid and by executable name (through /proc and signals).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::core {

// True when a process with this id exists (and is not a zombie).
bool is_process_alive(std::uint32_t pid);
// Pids of this user's processes whose executable's file name is `image`, in ascending order.
std::vector<std::uint32_t> list_pids_by_image(std::string_view image);
// Asks the process and every process started from it to end (SIGTERM); false when none could be signalled.
bool terminate_process_tree(std::uint32_t pid);
// The same with force (SIGKILL).
bool kill_process_tree(std::uint32_t pid);
// The file name of the running program's executable, "tavik" when it cannot be read.
std::string current_exe_name();

}  // namespace tavik::core
