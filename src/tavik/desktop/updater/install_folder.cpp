/*
 * Replaces the install folder by a new build through sibling folders: the archive is unpacked into
 * one with the suffix .new, checked there, and then exchanged with the live folder by renaming.
 * Staging comes first and leaves the live folder untouched; the swap takes the path that staging
 * returned. When the swap fails, the staged folder is left for the caller to remove.
 */
#include "tavik/desktop/updater/install_folder.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "tavik/update/install.hpp"

namespace tavik::desktop::updater {

namespace fs = std::filesystem;

namespace {

fs::path with_suffix(const fs::path& dir, const char* suffix) {
    // The suffix is added to the last name without a separator: /opt/app becomes /opt/app.new,
    // beside the folder. A path ending in a slash would give a name inside it instead.
    fs::path p = dir;
    p += suffix;
    return p;
}

// glibc 2.36 declares renameat2 only with _GNU_SOURCE in <stdio.h>; the system call is the same.
int exchange_paths(const fs::path& a, const fs::path& b) {
    // The exchange needs both paths to exist on one file system. It returns -1 with errno set on
    // failure, which swap_in reads.
    return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
}

bool is_executable_file(const fs::path& p) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link to an executable does not pass.
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

}  // namespace

Result<fs::path> running_install_folder() {
    char* real = ::realpath("/proc/self/exe", nullptr);
    if (!real) return std::unexpected(Error::from_errno(errno).context("cannot resolve the running program"));
    fs::path exe(real);
    // realpath allocates its result with malloc when given no buffer, so it has to go back through
    // free.
    std::free(real);
    return exe.parent_path();
}

Result<void> check_install_folder(const fs::path& dir) {
    const uid_t me = ::geteuid();
    // The parent counts as well because the .new and .old folders are created, renamed and removed
    // there. The messages name the install folder even when its parent is the one that fails.
    for (const fs::path& p : {dir, dir.parent_path()}) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return failf("install folder {} is not a folder", dir.string());
        if (st.st_uid != me) return failf("install folder {} is not owned by the current user", dir.string());
        if (::access(p.c_str(), W_OK | X_OK) != 0) return failf("install folder {} is not writable", dir.string());
    }
    return {};
}

void remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);  // symbolic links are removed, never followed
}

Result<fs::path> stage_new_build(const fs::path& dir, const fs::path& archive) {
    struct stat old {};
    if (::stat(dir.c_str(), &old) != 0)
        return std::unexpected(Error::from_errno(errno).context("cannot read " + dir.string()));
    const fs::path staged = with_suffix(dir, ".new");
    remove_tree(staged);
    // Stays 0700 while it is being filled; mkdir also fails if the leftover could not be removed.
    if (::mkdir(staged.c_str(), 0700) != 0)
        return std::unexpected(Error::from_errno(errno).context("cannot create " + staged.string()));
    auto fill = [&]() -> Result<void> {
        TRY(update::extract_archive(archive, staged));
        for (const char* name : {"Tavik", "bin/tavik"})
            if (!is_executable_file(staged / name)) return failf("the package holds no executable {}", name);
        // The mask drops the file type bits: 040755 becomes 0755. This comes last, so the folder
        // opens to others only once its contents have passed.
        if (::chmod(staged.c_str(), old.st_mode & 07777) != 0)
            return std::unexpected(Error::from_errno(errno).context("cannot set the mode of " + staged.string()));
        return {};
    };
    if (auto filled = fill(); !filled) {
        remove_tree(staged);
        return std::unexpected(std::move(filled).error());
    }
    return staged;
}

Result<void> swap_in(const fs::path& dir, const fs::path& staged) {
    const fs::path old = with_suffix(dir, ".old");
    if (exchange_paths(staged, dir) == 0) {
        // `staged` now holds the previous build.
        remove_tree(old);
        if (::rename(staged.c_str(), old.c_str()) != 0) remove_tree(staged);  // the swap itself stands
        return {};
    }
    // Kept at once, as later calls may overwrite errno. Only the three codes that can mean an
    // unsupported exchange lead to the two renames; after another error nothing has been moved.
    const int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP)
        return std::unexpected(Error::from_errno(err).context(fmt::format("cannot swap {} in", staged.string())));
    // A folder cannot be renamed onto one that is not empty, so the older build has to go first.
    remove_tree(old);
    if (::rename(dir.c_str(), old.c_str()) != 0)
        return std::unexpected(Error::from_errno(errno).context(fmt::format("cannot move {} aside", dir.string())));
    if (::rename(staged.c_str(), dir.c_str()) != 0) {
        // The rename that restores the folder may change errno, so the cause is saved before it.
        const int second = errno;
        (void)::rename(old.c_str(), dir.c_str());  // back as it was; nothing else can be done here
        return std::unexpected(Error::from_errno(second).context(fmt::format("cannot move {} in", staged.string())));
    }
    return {};
}

}  // namespace tavik::desktop::updater
