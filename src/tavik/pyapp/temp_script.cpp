#include "tavik/pyapp/temp_script.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <string>

#include <fmt/format.h>

namespace tavik::pyapp {

namespace fs = std::filesystem;

namespace {

// Every purpose the daemon writes scripts for: the sweep takes these names and no others.
constexpr std::array<std::string_view, 5> kPurposes = {"introspect", "driver", "estimate", "preview", "apps-save"};

// "tavik-<purpose>-" followed by the six characters of mkdtemp.
bool is_script_dir_name(std::string_view name) {
    if (!name.starts_with("tavik-")) return false;
    name.remove_prefix(6);
    for (std::string_view purpose : kPurposes)
        if (name.size() == purpose.size() + 7 && name.starts_with(purpose) && name[purpose.size()] == '-') return true;
    return false;
}

// A script folder is in use while its script is locked: its owner holds the lock as long as it
// holds the file, and a process that is gone holds nothing. (A lock is seen from every process,
// unlike /proc, whose view ends at a PID namespace.) A folder without a script yet is in use when
// it is new: it has just been made.
bool is_in_use(const fs::path& dir, std::time_t changed) {
    bool has_script = false;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".py") continue;
        int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        has_script = true;
        const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd);
        if (locked) return true;
    }
    return !has_script && std::time(nullptr) - changed < 60;
}

}  // namespace

ScriptFile& ScriptFile::operator=(ScriptFile&& o) noexcept {
    if (this != &o) {
        reset();
        dir_ = std::exchange(o.dir_, {});
        path_ = std::exchange(o.path_, {});
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

void ScriptFile::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // The folder is ours alone (0700), so what is in it is the script and what the interpreter
    // wrote beside it.
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
    dir_.clear();
    path_.clear();
}

Result<ScriptFile> write_temp_script(std::string_view purpose, std::string_view text, std::string_view create_context,
                                     std::string_view write_context) {
    auto under = [](Error e, std::string_view context) {
        return std::unexpected(context.empty() ? std::move(e) : std::move(e).context(std::string(context)));
    };
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) return under(Error::from_error_code(ec), create_context);
    std::string dir = (tmp / fmt::format("tavik-{}-XXXXXX", purpose)).string();
    if (::mkdtemp(dir.data()) == nullptr) return under(Error::from_errno(errno), create_context);  // mode 0700
    std::string file = (fs::path(dir) / fmt::format("{}-XXXXXX.py", purpose)).string();
    int fd = ::mkostemps(file.data(), 3, O_CLOEXEC);  // mode 0600
    if (fd < 0) {
        const int err = errno;
        ::rmdir(dir.c_str());
        return under(Error::from_errno(err), create_context);
    }
    ::flock(fd, LOCK_SH);  // "in use" for the sweep of a daemon that starts meanwhile
    ScriptFile script{fs::path(dir), fs::path(file), fd};
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return under(Error::from_errno(errno), write_context);
        if (n == 0) return under(Error("failed to write whole buffer"), write_context);
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return script;  // dropped on any error above, which removes the folder
}

Result<ScriptFile> create_temp_script(std::string_view purpose, std::string_view name, std::string_view text) {
    return write_temp_script(purpose, text, fmt::format("create {} tempfile", name), fmt::format("write {}", name));
}

std::size_t sweep_stale_temp_scripts(const fs::path& tmp) {
    const uid_t me = ::geteuid();
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (!is_script_dir_name(path.filename().string())) continue;
        struct stat st {};
        // Another user's folder of that name is theirs; a symbolic link is nobody's script.
        if (::lstat(path.c_str(), &st) != 0 || st.st_uid != me || !S_ISDIR(st.st_mode)) continue;
        if (is_in_use(path, st.st_mtime)) continue;  // a daemon that runs (another home's)
        std::error_code gone;
        if (fs::remove_all(path, gone) > 0 && !gone) ++removed;
    }
    return removed;
}

}  // namespace tavik::pyapp
