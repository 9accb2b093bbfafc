#include "tavik/config/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "tavik/io/file.hpp"

namespace tavik::config {

namespace fs = std::filesystem;

Result<fs::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
        return fs::path(found->pw_dir);
    return fail("Home directory not found");
}

fs::path data_dir_in(const fs::path& home) { return home / ".tavik"; }

Result<fs::path> data_dir_path() { return data_dir_in(TRY(home_dir())); }

Result<fs::path> data_dir() {
    fs::path dir = TRY(data_dir_path());
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) return fail_errno(errno);
        TRY(io::create_private_dirs(dir));
        if (::stat(dir.c_str(), &st) != 0) return fail_errno(errno);
    }
    // Every file of ours lives in there: a plain file in its place would otherwise surface as a
    // missing daemon, an unreadable lock or a daemon that never comes up.
    if (!S_ISDIR(st.st_mode)) return failf("{} is not a directory", dir.string());
    return dir;
}

Result<fs::path> daemon_lock_path() { return TRY(data_dir()) / "daemon.lock"; }

Result<fs::path> config_path() { return TRY(data_dir()) / "config.toml"; }

}  // namespace tavik::config
