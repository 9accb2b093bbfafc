/*
 * Decides who may replace an installed program, from the owner of its folder and from the package
 * database. program_owned_by_system asks both, and doubt about the path or the folder counts as
 * the system's. A package query that cannot run counts as no package.
 */
#include "tavik/update/system_install.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

extern char** environ;

namespace tavik::update {

namespace fs = std::filesystem;

// stat follows symbolic links, so the owner of the link's target decides.
bool folder_of_another_user(const fs::path& folder) {
    struct stat st {};
    return ::stat(folder.c_str(), &st) != 0 || st.st_uid != ::geteuid();
}

bool installed_by_package(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // All three standard streams go to /dev/null, so the query neither takes the command's input
    // nor prints into its output.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string program = "dpkg-query";
    std::string option = "--search";
    std::string target = absolute.string();
    char* argv[] = {program.data(), option.data(), target.data(), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    // A signal may interrupt the wait; it is repeated so that the child is still collected.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    // dpkg-query exits 0 only when a package holds the path.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

fs::path running_program() {
    std::error_code ec;
    fs::path exe = fs::canonical("/proc/self/exe", ec);
    return ec ? fs::path("/proc/self/exe") : exe;
}

bool program_owned_by_system(const fs::path& program) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(program, ec);
    if (ec) return true;
    // The query starts a process, so it runs only when the folder belongs to the user. For root,
    // who owns the system folders, it is the deciding test.
    return folder_of_another_user(absolute.parent_path()) || installed_by_package(absolute);
}

}  // namespace tavik::update
