#pragma once
// One running copy of the shell per user: the first copy holds an flock on tavik-desktop.lock and
// listens on tavik-desktop.sock beside it; a later copy hands its arguments and working folder to
// that socket and ends. Both files live in $XDG_RUNTIME_DIR when it is ours and private, else in
// ~/.tavik.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

namespace tavik::desktop::shell {

class SingleInstance {
public:
    // Handed: another copy holds the lock and has been given this copy's arguments (or could not
    // be reached within `retry`); the caller then ends. Holder: `held` is set, or, when the lock
    // cannot be had for another reason, this copy runs without one.
    enum class Role { Holder, Handed };
    static Role claim(std::chrono::milliseconds retry, int argc, char** argv, std::optional<SingleInstance>& held);

    SingleInstance(SingleInstance&& other) noexcept;
    SingleInstance& operator=(SingleInstance&&) = delete;
    ~SingleInstance();

    // Starts reading hand-overs on the main loop; `on_second_start` runs for each complete one
    // from a process of this user.
    void listen(std::function<void()> on_second_start);
    // Closes the socket and the lock, so that a successor started next becomes the holder.
    void release();

private:
    SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path);

    int lock_fd_ = -1;
    int listen_fd_ = -1;
    unsigned source_ = 0;
    std::filesystem::path socket_path_;
    std::function<void()> on_second_start_;

    friend struct HandOverPeer;
    static int on_accept(int fd, unsigned condition, void* self);
};

// The folder of the lock and the socket.
std::optional<std::filesystem::path> instance_dir();

}  // namespace tavik::desktop::shell
