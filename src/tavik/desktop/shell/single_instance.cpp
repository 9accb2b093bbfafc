/*
 * Lets the first copy started keep an flock and a listening Unix socket, while a later copy sends
 * its bytes to that socket and ends. claim() decides between the two by trying the lock without
 * waiting. The holder then calls listen(), which puts the socket on the GLib main loop. Each
 * accepted connection gets its own heap object that lives until close, limit or deadline, and a
 * complete one triggers the stored callback. release() undoes the claim and also runs from the
 * destructor.
 */
#include "tavik/desktop/shell/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <glib-unix.h>
#include <glib.h>

#include "tavik/config/paths.hpp"

namespace tavik::desktop::shell {
namespace fs = std::filesystem;

namespace {

// Shared by both ends: the sender cuts at this size and the reader drops a connection that goes
// beyond it, so a full-length hand-over still passes.
constexpr std::size_t kHandOverLimit = 64 * 1024;
constexpr guint kPeerDeadlineMs = 1000;

// lstat does not follow a symbolic link, so a link to a private folder is refused too. The
// permission bits must be exactly 0700.
bool instance_private_runtime_dir(const char* dir) {
    if (!dir || dir[0] != '/') return false;
    struct stat st {};
    return ::lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 0777) == 0700;
}

std::optional<sockaddr_un> instance_socket_address(const fs::path& p) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its closing NUL, which the zeroed struct supplies. With Linux's
    // 108-byte sun_path, 107 bytes fit and 108 do not.
    if (p.native().size() >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, p.c_str(), p.native().size());
    return addr;
}

int instance_connect(const fs::path& p) {
    auto addr = instance_socket_address(p);
    if (!addr) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) return fd;
    ::close(fd);
    return -1;
}

void instance_write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a holder that closed early into an error return; without it SIGPIPE
        // would end this process.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// argv, then the working folder, each followed by a NUL; cut at the limit.
std::string instance_hand_over_bytes(int argc, char** argv) {
    std::string out;
    for (int i = 0; i < argc; ++i) {
        out += argv[i];
        out.push_back('\0');
    }
    std::error_code ec;
    // If the working folder cannot be read, the path is empty and only its NUL is added.
    out += fs::current_path(ec).string();
    out.push_back('\0');
    if (out.size() > kHandOverLimit) out.resize(kHandOverLimit);
    return out;
}

}  // namespace

std::optional<fs::path> instance_dir() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (instance_private_runtime_dir(runtime)) return fs::path(runtime);
    auto data = config::data_dir();
    if (!data) return std::nullopt;
    return *data;
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, fs::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}

// Leaves -1 and 0 behind, so the destructor of the moved-from object closes nothing and removes no
// source.
SingleInstance::SingleInstance(SingleInstance&& o) noexcept
    : lock_fd_(std::exchange(o.lock_fd_, -1)),
      listen_fd_(std::exchange(o.listen_fd_, -1)),
      source_(std::exchange(o.source_, 0)),
      socket_path_(std::move(o.socket_path_)),
      on_second_start_(std::move(o.on_second_start_)) {}

SingleInstance::~SingleInstance() { release(); }

SingleInstance::Role SingleInstance::claim(std::chrono::milliseconds retry, int argc, char** argv,
                                           std::optional<SingleInstance>& held) {
    auto dir = instance_dir();
    if (!dir) return Role::Holder;
    const fs::path lock_path = *dir / "tavik-desktop.lock";
    const fs::path sock_path = *dir / "tavik-desktop.sock";
    // O_CLOEXEC keeps the descriptor out of programs started later, which would otherwise hold the
    // flock after release().
    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return Role::Holder;
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(lock_fd);
        if (errno != EWOULDBLOCK) return Role::Holder;
        // Another copy holds the lock. Its socket may not be up yet: try for a while.
        const std::string bytes = instance_hand_over_bytes(argc, argv);
        const auto deadline = std::chrono::steady_clock::now() + retry;
        while (true) {
            int fd = instance_connect(sock_path);
            if (fd >= 0) {
                instance_write_all(fd, bytes);
                ::close(fd);
                break;
            }
            // Tested after the attempt, so even a zero retry connects once. With 120 ms and a
            // holder that never answers, attempts come at about 0, 50, 100 and 150 ms.
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return Role::Handed;
    }
    // The holder's socket; a file left by a copy that was killed is ours to replace.
    int listen_fd = -1;
    if (auto addr = instance_socket_address(sock_path)) {
        ::unlink(sock_path.c_str());
        // Non-blocking, because on_accept() calls accept until it fails and would otherwise stall
        // the main loop.
        listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listen_fd >= 0 && (::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
                               ::listen(listen_fd, 8) != 0)) {
            ::close(listen_fd);
            listen_fd = -1;
        }
        if (listen_fd >= 0) ::chmod(sock_path.c_str(), 0600);
    }
    // Without a listener the lock is still held and the path stays empty.
    held.emplace(SingleInstance(lock_fd, listen_fd, listen_fd >= 0 ? sock_path : fs::path()));
    return Role::Holder;
}

// One connection being read: it ends with the peer's close, the limit or the deadline.
struct HandOverPeer {
    SingleInstance* owner;
    int fd;
    std::size_t received = 0;
    guint read_source = 0;
    guint deadline_source = 0;

    // Runs once per peer and frees it. A source callback must zero its own id first, since
    // returning G_SOURCE_REMOVE already removes that source. The owner is copied out before the
    // delete, and the callback comes last, when nothing of the peer is left to touch.
    void finish(bool complete) {
        if (read_source) g_source_remove(read_source);
        if (deadline_source) g_source_remove(deadline_source);
        ::close(fd);
        auto* self = owner;
        delete this;
        if (complete && self->on_second_start_) self->on_second_start_();
    }
    static gboolean on_readable(gint, GIOCondition, gpointer data) {
        auto* peer = static_cast<HandOverPeer*>(data);
        char buf[4096];
        while (true) {
            ssize_t n = ::recv(peer->fd, buf, sizeof buf, 0);
            if (n > 0) {
                peer->received += static_cast<std::size_t>(n);
                // Sixteen full buffers make 65536 bytes and pass; one byte more ends the
                // connection as incomplete.
                if (peer->received > kHandOverLimit) break;  // not one of ours
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
            peer->read_source = 0;
            // Zero means the peer closed in order, which marks the hand-over complete; a read
            // error does not.
            peer->finish(n == 0);
            return G_SOURCE_REMOVE;
        }
        peer->read_source = 0;
        peer->finish(false);
        return G_SOURCE_REMOVE;
    }
    static gboolean on_deadline(gpointer data) {
        auto* peer = static_cast<HandOverPeer*>(data);
        peer->deadline_source = 0;
        peer->finish(false);
        return G_SOURCE_REMOVE;
    }
};

int SingleInstance::on_accept(int, unsigned, void* data) {
    auto* self = static_cast<SingleInstance*>(data);
    while (true) {
        int fd = ::accept4(self->listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        ucred cred{};
        socklen_t len = sizeof cred;
        // Only this user's processes may bring our windows forward.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
            ::close(fd);
            continue;
        }
        auto* peer = new HandOverPeer{self, fd};
        peer->read_source = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                          &HandOverPeer::on_readable, peer);
        // One deadline for the whole connection; arriving data does not extend it.
        peer->deadline_source = g_timeout_add(kPeerDeadlineMs, &HandOverPeer::on_deadline, peer);
    }
    return G_SOURCE_CONTINUE;
}

// A second call only replaces the callback. The source keeps `this`, so the object has to stay at
// its address from here on.
void SingleInstance::listen(std::function<void()> on_second_start) {
    on_second_start_ = std::move(on_second_start);
    if (listen_fd_ < 0 || source_) return;
    source_ = g_unix_fd_add(
        listen_fd_, G_IO_IN,
        [](gint fd, GIOCondition c, gpointer d) -> gboolean { return SingleInstance::on_accept(fd, c, d); }, this);
}

// The lock goes last: were it dropped first, a successor could bind its own socket and have that
// file unlinked here. Reset fields make a repeated call harmless.
void SingleInstance::release() {
    if (source_) g_source_remove(source_);
    source_ = 0;
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(socket_path_.c_str());
    }
    listen_fd_ = -1;
    if (lock_fd_ >= 0) ::close(lock_fd_);  // the flock goes with the descriptor
    lock_fd_ = -1;
}

}  // namespace tavik::desktop::shell
