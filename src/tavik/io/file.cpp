#include "tavik/io/file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

namespace tavik::io {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempMarker = ".tavik-tmp.";
constexpr std::size_t kTempRandom = 6;  // the XXXXXX of mkostemp

struct LockedTemp {
    int fd;
    std::string path;
};

// A new temporary file beside `target`, created 0600 and flock'ed before anything is written.
// A cleaner may find it in the moment between creation and flock and remove it; the file is then
// no longer linked, and a new one is made.
Result<LockedTemp> open_locked_temp(const fs::path& target) {
    const std::string pattern =
        (target.parent_path() / fmt::format(".{}{}XXXXXX", target.filename().string(), kTempMarker)).string();
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string path = pattern;
        int fd = ::mkostemp(path.data(), O_CLOEXEC);
        if (fd < 0) return fail_errno(errno);
        int locked;
        do {
            locked = ::flock(fd, LOCK_EX);
        } while (locked != 0 && errno == EINTR);
        // A file system without flock still gets its write; only the cleaner cannot tell it apart.
        if (locked != 0) return LockedTemp{fd, std::move(path)};
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_nlink > 0) return LockedTemp{fd, std::move(path)};
        ::close(fd);
    }
    return fail("temporary file removed while it was being created");
}

bool is_temp_random(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Removes a temporary file that no writer holds: its writer died before the rename. The name is
// checked again against the inode that was locked, so a file renamed into place meanwhile (its
// writer done) is never touched.
bool remove_if_orphaned(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    bool removed = false;
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(p.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino)
        removed = ::unlink(p.c_str()) == 0;
    ::close(fd);
    return removed;
}

}  // namespace

Result<void> write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno);
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::string> read_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail_errno(errno);
    std::string out;
    char buf[8192];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail_errno(err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

Result<void> write_file_atomic(const fs::path& path, std::string_view content, std::optional<mode_t> mode,
                               Durability durability, std::optional<FileOwner> owner) {
    if (!mode) {
        struct stat st {};
        mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
    }
    auto temp = open_locked_temp(path);
    if (!temp) return std::unexpected(std::move(temp).error());
    Result<void> r = write_all(temp->fd, content);
    // Before the mode: a change of owner takes set-id bits away.
    if (r && owner && ::fchown(temp->fd, owner->uid, owner->gid) != 0) r = fail_errno(errno);
    // An explicit mode: the umask has no say in what the file becomes.
    if (r && ::fchmod(temp->fd, *mode) != 0) r = fail_errno(errno);
    if (r && durability == Durability::Synced && ::fsync(temp->fd) != 0) r = fail_errno(errno);
    // Renamed while still locked: until it has its final name, the file is visibly in use.
    if (r && ::rename(temp->path.c_str(), path.c_str()) != 0) r = fail_errno(errno);
    if (!r) ::unlink(temp->path.c_str());
    if (::close(temp->fd) != 0 && r) r = fail_errno(errno);
    return r;
}

bool is_atomic_temp_name(std::string_view name) {
    // "." + at least one character of the target's name + marker + random part
    if (name.size() < 2 + kTempMarker.size() + kTempRandom || name.front() != '.') return false;
    const std::string_view random = name.substr(name.size() - kTempRandom);
    const std::string_view marker = name.substr(name.size() - kTempRandom - kTempMarker.size(), kTempMarker.size());
    return marker == kTempMarker && std::ranges::all_of(random, is_temp_random);
}

std::size_t remove_orphaned_temp_files(const fs::path& root, const std::function<bool(const fs::path&)>& skip) {
    std::size_t removed = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        if (skip && skip(path)) {
            it.disable_recursion_pending();  // nothing for an entry that is no directory
            continue;
        }
        // The name first: the type costs a stat, and few names are a temporary file's.
        if (!is_atomic_temp_name(path.filename().string())) continue;
        std::error_code type_ec;
        if (it->symlink_status(type_ec).type() == fs::file_type::regular && remove_if_orphaned(path)) ++removed;
    }
    return removed;
}

Result<void> create_private_dirs(const fs::path& dir) {
    fs::path current;
    for (const fs::path& part : dir) {
        current /= part;
        struct stat st {};
        if (::stat(current.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return failf("{} is not a directory", current.string());
            continue;
        }
        if (errno != ENOENT) return fail_errno(errno);
        if (::mkdir(current.c_str(), 0700) != 0) {
            // Another process may create it at the same moment; that counts as done.
            if (errno != EEXIST) return fail_errno(errno);
            if (::stat(current.c_str(), &st) != 0) return fail_errno(errno);
            if (!S_ISDIR(st.st_mode)) return failf("{} is not a directory", current.string());
            continue;
        }
        // mkdir only ever takes bits away through the umask; the mode is made exact here.
        if (::chmod(current.c_str(), 0700) != 0) return fail_errno(errno);
    }
    return {};
}

Result<void> tighten_private_dir(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return errno == ENOENT ? Result<void>{} : fail_errno(errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return {};
    if (::chmod(dir.c_str(), st.st_mode & 0700) != 0) return fail_errno(errno);
    return {};
}

Result<void> make_tree_private(const fs::path& root, const std::function<bool(const fs::path&)>& skip) {
    Result<void> first{};
    auto restrict = [&](const fs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return;
        mode_t want;
        if (S_ISDIR(st.st_mode))
            want = 0700;
        else if (S_ISREG(st.st_mode))
            want = (st.st_mode & 0111) != 0 ? 0700 : 0600;
        else
            return;  // links have no mode of their own; nothing else belongs in our trees
        if ((st.st_mode & 07777) == want) return;
        if (::chmod(p.c_str(), want) != 0 && first) first = fail_errno(errno);
    };
    struct stat top {};
    if (::lstat(root.c_str(), &top) != 0) return errno == ENOENT ? Result<void>{} : fail_errno(errno);
    if (!S_ISDIR(top.st_mode)) {
        restrict(root);
        return first;
    }
    restrict(root);
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        restrict(it->path());
        // A folder of ours at 0700 keeps what is in it from everybody else already.
        if (skip && skip(it->path())) it.disable_recursion_pending();
    }
    if (ec && first) first = std::unexpected(Error::from_error_code(ec));
    return first;
}

}  // namespace tavik::io
