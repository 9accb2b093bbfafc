#include "tavik/log/size_cap.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "tavik/error.hpp"

namespace tavik::log {

namespace fs = std::filesystem;

namespace {

struct LogFile {
    fs::path path;
    struct timespec mtime;
    std::uint64_t size;
};

bool older(const LogFile& a, const LogFile& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    return a.mtime.tv_nsec < b.mtime.tv_nsec;
}

std::string os_message(const std::error_code& ec) { return Error::from_error_code(ec).message(); }

}  // namespace

void cap_log_dir(const fs::path& dir, std::uint64_t limit) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        std::fprintf(stderr, "[logging] read_dir(%s) failed: %s\n", dir.c_str(), os_message(ec).c_str());
        return;
    }
    std::vector<LogFile> files;
    std::uint64_t total = 0;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (!name.starts_with("tavik.") || !name.ends_with(".log")) continue;
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        files.push_back({it->path(), st.st_mtim, static_cast<std::uint64_t>(st.st_size)});
        total += static_cast<std::uint64_t>(st.st_size);
    }
    if (total <= limit) return;
    std::stable_sort(files.begin(), files.end(), older);
    for (const auto& f : files) {
        if (total <= limit) break;
        if (::unlink(f.path.c_str()) == 0) {
            total = f.size >= total ? 0 : total - f.size;
        } else {
            int err = errno;
            std::fprintf(stderr, "[logging] remove_file(%s) failed: %s\n", f.path.c_str(),
                         Error::from_errno(err).message().c_str());
        }
    }
}

}  // namespace tavik::log
