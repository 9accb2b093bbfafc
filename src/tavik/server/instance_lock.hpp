#pragma once
// One daemon per data directory. daemon.lock cannot serve: it is written only after the bind and
// outlives a killed daemon. Beside it, "daemon.flock" carries an exclusive flock that the daemon
// takes before it binds and holds for its whole life; the kernel drops it with the process,
// however that ends, so it is never stale. The file itself stays: removing it would let a second
// daemon lock a new file while the first still holds the old one.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "tavik/error.hpp"

namespace tavik::server {

std::filesystem::path instance_lock_path(const std::filesystem::path& data_dir);

class InstanceLock {
public:
    // The lock, or nothing when another process holds it. The holder writes its pid into the file.
    static Result<std::optional<InstanceLock>> try_acquire(const std::filesystem::path& path);
    // The pid the current holder wrote, when it can be read.
    static std::optional<std::uint32_t> holder_pid(const std::filesystem::path& path);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace tavik::server
