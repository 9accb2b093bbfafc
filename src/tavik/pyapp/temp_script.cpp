#include "tavik/pyapp/temp_script.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace tavik::pyapp {

namespace fs = std::filesystem;

namespace {

// Every purpose the daemon writes scripts for: the sweep takes these names and no others.
constexpr std::array<std::string_view, 5> kPurposes = {"introspect", "driver", "estimate", "preview", "apps-save"};

// "tavik-<purpose>-" followed by the six characters of mkdtemp, or by those and ".py" (a bare
// file of an earlier version).
bool is_temp_script_name(std::string_view name) {
    if (!name.starts_with("tavik-")) return false;
    name.remove_prefix(6);
    for (std::string_view purpose : kPurposes) {
        if (!name.starts_with(purpose) || name.size() <= purpose.size() || name[purpose.size()] != '-') continue;
        std::string_view rest = name.substr(purpose.size() + 1);
        if (rest.ends_with(".py")) rest.remove_suffix(3);
        if (rest.size() == 6 && rest.find('/') == std::string_view::npos) return true;
    }
    return false;
}

// What the live processes we may look at (our own) hold open: the targets of /proc/*/fd/*.
std::vector<std::string> open_file_targets() {
    std::vector<std::string> targets;
    DIR* proc = ::opendir("/proc");
    if (!proc) return targets;
    while (const dirent* p = ::readdir(proc)) {
        std::string_view pid(p->d_name);
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
        const std::string fd_dir = fmt::format("/proc/{}/fd", pid);
        DIR* fds = ::opendir(fd_dir.c_str());
        if (!fds) continue;  // another user's process, or one that has just ended
        while (const dirent* f = ::readdir(fds)) {
            if (f->d_name[0] == '.') continue;
            char buf[4096];
            const std::string link = fd_dir + "/" + f->d_name;
            ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
            if (n > 0 && buf[0] == '/') targets.emplace_back(buf, static_cast<std::size_t>(n));
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return targets;
}

bool is_held(const std::string& path, const std::vector<std::string>& targets) {
    for (const auto& t : targets)
        if (t == path || (t.size() > path.size() && t.starts_with(path) && t[path.size()] == '/')) return true;
    return false;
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
    std::vector<fs::path> candidates;
    const uid_t me = ::geteuid();
    std::error_code ec;
    // The form the kernel shows in /proc, so that a held script is recognised as one.
    const fs::path base = fs::canonical(tmp, ec);
    if (ec) return 0;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (!is_temp_script_name(path.filename().string())) continue;
        struct stat st {};
        // Another user's entry of that name is theirs; a symbolic link is nobody's script.
        if (::lstat(path.c_str(), &st) != 0 || st.st_uid != me) continue;
        if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) candidates.push_back(path);
    }
    if (candidates.empty()) return 0;
    const std::vector<std::string> held = open_file_targets();
    std::size_t removed = 0;
    for (const auto& path : candidates) {
        if (is_held(path.string(), held)) continue;  // a script of a daemon that runs (another home's)
        std::error_code gone;
        if (fs::remove_all(path, gone) > 0 && !gone) ++removed;
    }
    return removed;
}

}  // namespace tavik::pyapp
