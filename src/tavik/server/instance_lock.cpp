#include "tavik/server/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "tavik/io/file.hpp"

namespace tavik::server {

namespace fs = std::filesystem;

fs::path instance_lock_path(const fs::path& data_dir) { return data_dir / "daemon.flock"; }

Result<std::optional<InstanceLock>> InstanceLock::try_acquire(const fs::path& path) {
    auto context = [&](int err) {
        return std::unexpected(Error::from_errno(err).context(fmt::format("failed to lock {}", path.string())));
    };
    // Close-on-exec: a child that outlived the daemon (a Python app) must not keep the home locked.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) return context(errno);
    int locked;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return std::optional<InstanceLock>{};
        return context(err);
    }
    ::fchmod(fd, 0600);
    // Only for the message of a second daemon; the lock itself is what counts. Written over the
    // last holder's pid and then cut to length, never cut to nothing first: ext4 takes a file cut
    // to zero for one about to be replaced and writes out its pending data on the spot, which a
    // daemon restarted moments after the last one waited for.
    const std::string text = fmt::format("{}\n", ::getpid());
    if (::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()))
        (void)!::ftruncate(fd, static_cast<off_t>(text.size()));
    return std::optional<InstanceLock>(InstanceLock(fd));
}

std::optional<std::uint32_t> InstanceLock::holder_pid(const fs::path& path) {
    auto text = io::read_file(path);
    // A holder that has not finished writing shows no line break yet.
    if (!text || text->size() < 2 || text->back() != '\n') return std::nullopt;
    std::uint32_t pid = 0;
    const char* end = text->data() + text->size() - 1;
    auto [p, ec] = std::from_chars(text->data(), end, pid);
    if (ec != std::errc() || p != end || pid == 0) return std::nullopt;
    return pid;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace tavik::server
