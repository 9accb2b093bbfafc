#include "tavik/config/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tavik::config {

namespace fs = std::filesystem;

Result<fs::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return fs::path(found->pw_dir);
    return fail("Home directory not found");
}

Result<fs::path> data_dir() {
    fs::path dir = TRY(home_dir()) / ".tavik";
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0) return dir;
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return std::unexpected(Error::from_error_code(ec));
    // Another process may create it at the same moment; that counts as done.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail_errno(errno);
    return dir;
}

Result<fs::path> daemon_lock_path() { return TRY(data_dir()) / "daemon.lock"; }

Result<fs::path> config_path() { return TRY(data_dir()) / "config.toml"; }

}  // namespace tavik::config
