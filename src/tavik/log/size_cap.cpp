/*
 * Lists one folder, adds up the sizes of the log files in it and unlinks the oldest until the sum
 * fits the limit. The listing is collected in full before anything is deleted, because both the
 * total and the order by age must be known first. Failures become single lines on standard error,
 * and the function returns normally.
 */
#include "tavik/log/size_cap.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "tavik/error.hpp"
#include "tavik/log/format.hpp"

namespace tavik::log {

namespace fs = std::filesystem;

namespace {

struct LogFile {
    fs::path path;
    struct timespec mtime;
    std::uint64_t size;
};

// Compares nanoseconds only when the seconds are equal, so files written within the same second
// still sort by age.
bool older(const LogFile& a, const LogFile& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    return a.mtime.tv_nsec < b.mtime.tv_nsec;
}

// "[logging] <step>(<path>) failed: <error>" on standard error; the path is escaped like a log
// field, since a file name may hold a line break.
void report(std::string_view step, const fs::path& path, const Error& error) {
    std::string line = fmt::format("[logging] {}(", step);
    append_escaped(line, path.native());
    line += ") failed: ";
    append_escaped(line, error.message());
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void cap_log_dir(const fs::path& dir, std::uint64_t limit) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        report("read_dir", dir, Error::from_error_code(ec));
        return;
    }
    std::vector<LogFile> files;
    std::uint64_t total = 0;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (!name.starts_with("tavik.") || !name.ends_with(".log")) continue;
        struct stat st {};
        // lstat does not follow links, so a symbolic link is neither counted nor deleted, whatever
        // it points to; folders are skipped too.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        files.push_back({it->path(), st.st_mtim, static_cast<std::uint64_t>(st.st_size)});
        total += static_cast<std::uint64_t>(st.st_size);
    }
    if (total <= limit) return;
    std::stable_sort(files.begin(), files.end(), older);
    for (const auto& f : files) {
        // Checked before each deletion: with four files of 3 GiB and a limit of 10 GiB, one
        // deletion brings 12 down to 9 and the loop stops.
        if (total <= limit) break;
        if (::unlink(f.path.c_str()) == 0) {
            total = f.size >= total ? 0 : total - f.size;
        } else {
            // The total stays as it was, so the next newer file is tried in place of the one that
            // could not be removed.
            report("remove_file", f.path, Error::from_errno(errno));
        }
    }
}

}  // namespace tavik::log
