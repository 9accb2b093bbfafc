/*
 * Marks a scratch folder as in use by an flock on an open descriptor of the folder itself, and
 * sweeps away folders whose lock is free. The creating side can only lock after the folder exists,
 * so it checks afterwards that the folder is still there. The sweeping side tries the same lock
 * without waiting and takes a refusal as a sign of use. The kernel drops the lock with the last
 * descriptor, so a killed process needs no cleanup of its own.
 */
#include "tavik/io/held_dir.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

namespace tavik::io {

namespace fs = std::filesystem;

namespace {

// O_CLOEXEC matters for the lock: a descriptor inherited across exec would keep the folder held
// after this process ended.
int open_dir(const fs::path& path) { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

// `<prefix>XXXXXX` as mkdtemp makes it, and nothing else that merely starts alike.
bool is_held_dir_name(std::string_view name, std::string_view prefix) {
    // With the 13 characters of "tavik-update-", only names of exactly 19 characters go on to the
    // check of the last six.
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
    return std::ranges::all_of(name.substr(prefix.size()), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

bool lock(int fd, int how) {
    int r;
    do {
        r = ::flock(fd, how);
    } while (r != 0 && errno == EINTR);
    return r == 0;
}

}  // namespace

fs::path temp_base_dir() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
}

Result<HeldDir> HeldDir::create(const fs::path& base, std::string_view prefix) {
    // A sweeper may come between mkdtemp and the lock and remove the folder: then another is made.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string path = (base / (std::string(prefix) + "XXXXXX")).string();
        if (::mkdtemp(path.data()) == nullptr) return fail_errno(errno);  // 0700
        const int fd = open_dir(path);
        if (fd < 0) continue;
        struct stat st {};
        // The lock may be granted only after a sweeper has deleted the folder. The descriptor
        // still works then, but the link count is 0, which sends the loop to a new name.
        if (lock(fd, LOCK_EX) && ::fstat(fd, &st) == 0 && st.st_nlink > 0) return HeldDir(fs::path(path), fd);
        ::close(fd);
    }
    return fail("temporary folder removed while it was being created");
}

HeldDir::HeldDir(HeldDir&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}

HeldDir& HeldDir::operator=(HeldDir&& o) noexcept {
    if (this != &o) {
        remove();
        path_ = std::move(o.path_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

HeldDir::~HeldDir() { remove(); }

void HeldDir::remove() {
    // A moved-from or already removed object has fd_ -1, so the destructor does not delete a path
    // that may have a new owner by now.
    if (fd_ < 0) return;
    std::error_code ec;
    // Deleted before the descriptor is closed, so that no sweeper can take the lock while the tree
    // is half gone.
    fs::remove_all(path_, ec);  // links inside are removed, never followed
    ::close(fd_);
    fd_ = -1;
}

std::size_t remove_unheld_dirs(const fs::path& base, std::string_view prefix) {
    const std::string one(prefix);
    return remove_unheld_dirs(base, std::span<const std::string>(&one, 1));
}

std::size_t remove_unheld_dirs(const fs::path& base, std::span<const std::string> prefixes) {
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        const std::string name = path.filename().string();
        if (std::ranges::none_of(prefixes, [&](const std::string& p) { return is_held_dir_name(name, p); })) continue;
        struct stat named {};
        // lstat describes a link itself, not its target, so a link to a folder fails the S_ISDIR
        // test.
        if (::lstat(path.c_str(), &named) != 0 || !S_ISDIR(named.st_mode) || named.st_uid != ::geteuid()) continue;
        const int fd = open_dir(path);
        if (fd < 0) continue;
        struct stat held {};
        // The same folder as the one looked at, and nobody's: its creator is gone.
        if (::fstat(fd, &held) == 0 && held.st_ino == named.st_ino && held.st_dev == named.st_dev &&
            lock(fd, LOCK_EX | LOCK_NB)) {
            std::error_code rm;
            fs::remove_all(path, rm);
            // Adds 1 only when remove_all reported no error; a partly deleted folder is not
            // counted.
            removed += !rm;
        }
        ::close(fd);
    }
    return removed;
}

}  // namespace tavik::io
