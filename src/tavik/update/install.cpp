/*
 * Unpacks an update archive, finds the program in it and swaps it in for an existing executable.
 * extract_archive enters the destination on a thread of its own and lets libarchive write there,
 * find_exe_in_archive searches the unpacked folder, and replace_exe_at gives the current program a
 * second name before renaming a finished copy of the new one over it. Until that last rename the
 * usual name keeps leading to the old program, so a failure at an earlier step leaves it in place.
 * Errors gain context on the way out, naming the paths involved.
 */
#include "tavik/update/install.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "tavik/io/file.hpp"
#include "tavik/io/libarchive_api.hpp"

namespace tavik::update {

namespace fs = std::filesystem;

namespace {

namespace zip_lib = io::libarchive;

// Creation and clean-up share this prefix; if they differed, left-over folders would no longer be
// found.
constexpr std::string_view kWorkDirPrefix = "tavik-update-";

// libarchive keeps the message on the handle that failed and may have none. Pass the reader or the
// writer accordingly, and do so before it is freed.
Error archive_failure(const zip_lib::Api& api, zip_lib::Archive* a) {
    const char* text = api.error_string(a);
    return Error(text ? text : "unknown archive error");
}

// Only plain files and folders are unpacked: a link (symbolic or hard) could point an update at
// a file outside it, and a device or FIFO has no business in a program's folder.
Result<void> check_entry_kind(const zip_lib::Api& api, zip_lib::Entry* entry) {
    // The type alone is not enough: a tar hard link can present itself as a regular file and show
    // its nature only through the link name. An empty link name counts as none.
    const mode_t type = api.entry_filetype(entry);
    const char* hardlink = api.entry_hardlink(entry);
    if ((type == zip_lib::kTypeRegular || type == zip_lib::kTypeDirectory) && (!hardlink || !*hardlink)) return {};
    const char* name = api.entry_pathname(entry);
    return failf("refusing to unpack {}: not a plain file or folder", name ? name : "?");
}

// Unpacks into the working directory, so that every entry name stays relative and the secure
// flags judge exactly the names the archive carries.
Result<void> extract_here(const fs::path& archive_path) {
    auto loaded = zip_lib::load();
    if (!loaded) return std::unexpected(std::move(loaded).error());
    const zip_lib::Api& api = **loaded;
    zip_lib::Archive* in = api.read_new();
    zip_lib::Archive* out = api.write_disk_new();
    Result<void> result;
    // Each branch below only sets `result`, so whichever handle exists still reaches the release
    // at the end. libarchive's codes fall with severity, so `< kWarn` stops on failures and lets
    // warnings pass.
    if (!in || !out) {
        result = fail("cannot create an archive reader and writer");
    } else if (api.read_support_format_zip(in) < zip_lib::kWarn || api.read_support_format_tar(in) < zip_lib::kWarn ||
               api.read_support_filter_gzip(in) < zip_lib::kWarn) {
        result = std::unexpected(archive_failure(api, in));
    } else if (api.write_disk_set_options(out, zip_lib::kExtractTime | zip_lib::kExtractSecureNoDotDot |
                                                   zip_lib::kExtractSecureSymlinks |
                                                   zip_lib::kExtractSecureNoAbsolutePaths) < zip_lib::kWarn ||
               api.write_disk_set_standard_lookup(out) < zip_lib::kWarn) {
        result = std::unexpected(archive_failure(api, out));
    } else if (api.read_open_filename(in, archive_path.c_str(), 1 << 16) != zip_lib::kOk) {
        result = std::unexpected(archive_failure(api, in));
    } else {
        while (true) {
            zip_lib::Entry* entry = nullptr;
            // `r` serves both loops: kEof here means the end of the archive, while after the data
            // loop it means the end of one entry.
            int r = api.read_next_header(in, &entry);
            if (r == zip_lib::kEof) break;
            if (r < zip_lib::kWarn) {
                result = std::unexpected(archive_failure(api, in));
                break;
            }
            // Has to come before write_header, which already creates the entry on disk.
            if (auto kind = check_entry_kind(api, entry); !kind) {
                result = std::move(kind);
                break;
            }
            if (api.write_header(out, entry) < zip_lib::kWarn) {
                result = std::unexpected(archive_failure(api, out));
                break;
            }
            const void* block;
            size_t size;
            std::int64_t offset;
            while ((r = api.read_data_block(in, &block, &size, &offset)) == zip_lib::kOk) {
                // The break leaves only the data loop. `result` carries the writer's error out,
                // and the check right after the loop stops before the reader is asked for an error
                // it does not have.
                if (api.write_data_block(out, block, size, offset) < zip_lib::kWarn) {
                    r = zip_lib::kFatal;
                    result = std::unexpected(archive_failure(api, out));
                    break;
                }
            }
            if (!result) break;
            // Anything but kEof ended the data early. A mere warning lands here too, so reading
            // data is held to a stricter standard than reading headers.
            if (r != zip_lib::kEof) {
                result = std::unexpected(archive_failure(api, in));
                break;
            }
            if (api.write_finish_entry(out) < zip_lib::kWarn) {
                result = std::unexpected(archive_failure(api, out));
                break;
            }
        }
    }
    // Freeing the writer also closes it, which is when libarchive applies folder times and modes
    // it had put off.
    if (in) api.read_free(in);
    if (out) api.write_free(out);
    return result;
}

std::string path_text(const fs::path& p) { return p.string(); }

}  // namespace

Result<void> extract_archive(const fs::path& archive, const fs::path& destination) {
    std::error_code ec;
    // Made absolute before the thread changes folder; a relative archive path would otherwise be
    // looked up inside the destination.
    fs::path archive_abs = fs::absolute(archive, ec);
    if (ec) archive_abs = archive;
    Result<void> result;
    // The working directory is per process; a thread of its own, unshared from the process's
    // file-system context, can enter the destination without moving anyone else.
    std::thread worker([&] {
        // Must come before chdir, which would otherwise move every thread of the process. The
        // private copy starts at the same working directory, so a relative destination still
        // resolves as the caller meant.
        if (::unshare(CLONE_FS) != 0) {
            result = fail_errno(errno);
            return;
        }
        if (::chdir(destination.c_str()) != 0) {
            result = fail_errno(errno);
            return;
        }
        result = extract_here(archive_abs);
    });
    // The thread writes `result` by reference; joining first makes it complete before it is read.
    worker.join();
    if (!result)
        result.error().context(fmt::format("failed to extract {} to {}", path_text(archive), path_text(destination)));
    return result;
}

Result<fs::path> find_exe_in_archive(const fs::path& folder) {
    std::error_code ec;
    // The top level wins. Below it, the first match in directory order is taken, and that order is
    // unspecified. A folder named `tavik` is not a match itself but is searched like the others.
    fs::path top = folder / kExeName;
    if (fs::is_regular_file(top, ec)) return top;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(Error::from_error_code(ec));
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(Error::from_error_code(ec));
        // Kept apart from `ec`, so an entry that cannot be examined is skipped and not mistaken
        // for a failed listing.
        std::error_code sec;
        if (!fs::is_directory(it->path(), sec)) continue;  // follows links to folders
        fs::path candidate = it->path() / kExeName;
        if (fs::is_regular_file(candidate, sec)) return candidate;
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops before its
    // own check can see the error.
    if (ec) return std::unexpected(Error::from_error_code(ec));
    return fail("tavik binary not found in extracted archive");
}

namespace {

// Writes a copy of `from` as a fresh file in `dir` with `mode`; returns its path.
Result<fs::path> write_beside(const fs::path& from, const fs::path& dir, mode_t mode) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail_errno(errno);
    // The copy sits in the target folder because rename works only within one file system. mkstemp
    // fills in the X's in place, so `tmpl` then holds the real name.
    std::string tmpl = (dir / ".tavik.new-XXXXXX").string();
    int out = ::mkstemp(tmpl.data());
    if (out < 0) {
        int err = errno;
        ::close(in);
        return fail_errno(err);
    }
    // `why` is built by the caller before the clean-up calls here can overwrite errno.
    auto give_up = [&](Error why) -> Result<fs::path> {
        ::close(in);
        ::close(out);
        ::unlink(tmpl.c_str());
        return std::unexpected(std::move(why));
    };
    char buf[1 << 16];
    while (true) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return give_up(Error::from_errno(errno));
        }
        if (n == 0) break;
        if (auto written = io::write_all(out, std::string_view(buf, static_cast<std::size_t>(n))); !written)
            return give_up(std::move(written.error()));
    }
    // mkstemp creates the file as 0600, and fchmod sets the wanted mode regardless of the umask.
    // fsync puts the content on disk before a rename can give it the program's name.
    if (::fchmod(out, mode) != 0 || ::fsync(out) != 0) return give_up(Error::from_errno(errno));
    ::close(in);
    // Some file systems report a failed write only at close. The descriptors are both spent by
    // now, so give_up, which closes them, cannot be used.
    if (::close(out) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        return fail_errno(err);
    }
    return fs::path(tmpl);
}

// `old` as a second name of `current`; a copy where no hard link may be made (a program file
// owned by somebody else under protected_hardlinks, a file system without links).
Result<void> keep_previous(const fs::path& current, const fs::path& old, mode_t mode) {
    // link does not overwrite, so `old` must have been removed first; if it still exists, EEXIST
    // is returned as an error and no copy is tried.
    if (::link(current.c_str(), old.c_str()) == 0) return {};
    int err = errno;
    if (err != EPERM && err != EMLINK && err != EOPNOTSUPP) return fail_errno(err);
    fs::path copy = TRY(write_beside(current, current.parent_path(), mode));
    if (::rename(copy.c_str(), old.c_str()) != 0) {
        int rename_err = errno;
        ::unlink(copy.c_str());
        return fail_errno(rename_err);
    }
    return {};
}

}  // namespace

Result<void> replace_exe_at(const fs::path& current, const fs::path& new_exe) {
    fs::path old = current;
    // Appends to the file name without a separator: /opt/tavik becomes /opt/tavik.old.
    old += ".old";
    ::unlink(old.c_str());  // the previous update's program; it may be gone or still running

    mode_t mode = 0755;
    struct stat st {};
    bool have_current = ::lstat(current.c_str(), &st) == 0;
    if (have_current) {
        // Keeps the permission bits and drops set-user-ID and set-group-ID: 0104755 becomes 0755.
        // With no current file the mode stays 0755 and nothing is kept.
        mode = st.st_mode & 07777 & ~(S_ISUID | S_ISGID);
        // Keep the running program under the old name; the new file then takes the usual name
        // in one rename, and the running image is untouched throughout.
        if (auto kept = keep_previous(current, old, mode); !kept) {
            return std::unexpected(
                std::move(kept.error())
                    .context(fmt::format("failed to rename current exe {} to {}", path_text(current), path_text(old))));
        }
    }
    auto copied = write_beside(new_exe, current.parent_path(), mode);
    // A failed rename is folded into `copied`, so both ways of failing get the same context below.
    if (copied && ::rename(copied->c_str(), current.c_str()) != 0) {
        int err = errno;
        ::unlink(copied->c_str());
        copied = fail_errno(err);
    }
    if (!copied) {
        return std::unexpected(std::move(copied.error())
                                   .context(fmt::format("failed to copy new binary from {} to {}", path_text(new_exe),
                                                        path_text(current))));
    }
    return {};
}

Result<void> replace_current_exe(const fs::path& new_exe) {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return std::unexpected(Error::from_error_code(ec).context("cannot resolve current executable path"));
    }
    // Resolves links, so the rename replaces the program file and not a link to it; if that fails,
    // the path as read is used.
    fs::path canonical = fs::canonical(exe, ec);
    return replace_exe_at(ec ? exe : canonical, new_exe);
}

Result<io::HeldDir> create_update_work_dir() {
    return with_context(io::HeldDir::create(io::temp_base_dir(), kWorkDirPrefix), "failed to create temp directory");
}

std::size_t remove_stale_update_work_dirs() { return io::remove_unheld_dirs(io::temp_base_dir(), kWorkDirPrefix); }

}  // namespace tavik::update
