#include "tavik/io/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tavik::io {

namespace fs = std::filesystem;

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

namespace {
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
}  // namespace

Result<void> write_file_atomic(const fs::path& path, std::string_view content, std::optional<mode_t> mode,
                               Durability durability) {
    if (!mode) {
        struct stat st{};
        mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    }
    std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(temp.data());  // created 0600, so nothing can read it before its mode is set
    if (fd < 0) return fail_errno(errno);
    Result<void> r = write_all(fd, content);
    if (r && ::fchmod(fd, *mode) != 0) r = fail_errno(errno);
    if (r && durability == Durability::Synced && ::fsync(fd) != 0) r = fail_errno(errno);
    if (::close(fd) != 0 && r) r = fail_errno(errno);
    if (r && ::rename(temp.c_str(), path.c_str()) != 0) r = fail_errno(errno);
    if (!r) ::unlink(temp.c_str());
    return r;
}

}  // namespace tavik::io
