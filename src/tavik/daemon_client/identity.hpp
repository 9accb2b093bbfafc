#pragma once
// Whom the command line and the desktop shell are about to talk to. daemon.lock names a pid and a
// port, but the file outlives a killed daemon, and its port may since have been taken by
// anything. A lock counts only while its pid holds the port: the listening socket that a
// connection to 127.0.0.1:<port> reaches belongs to this user and is one of that process's open
// descriptors, and the process runs as this user. Anything else is a stale lock; nothing is sent
// to it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "tavik/error.hpp"

namespace tavik::daemon_client {

bool daemon_holds_port(std::uint32_t pid, std::uint16_t port);

// The `pid` and `port` members of a lock file's text; other members are not looked at. A port
// beyond 16 bits is narrowed to them; a pid beyond 32 bits is missing.
Result<std::uint32_t> lock_pid_from_text(std::string_view text);
Result<std::uint16_t> lock_port_from_text(std::string_view text);

// The pid and port of a lock file whose pid holds its port, as daemon_holds_port judges it;
// nothing for a missing, unreadable or stale lock. This is how a pid is judged to be our daemon,
// whatever its executable is called.
struct LockedDaemon {
    std::uint32_t pid;
    std::uint16_t port;
};
std::optional<LockedDaemon> verified_lock(const std::filesystem::path& lock_path);

}  // namespace tavik::daemon_client
