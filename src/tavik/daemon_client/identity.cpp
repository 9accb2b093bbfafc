#include "tavik/daemon_client/identity.hpp"

#include <unistd.h>

#include <limits>

#include "tavik/io/file.hpp"
#include "tavik/json/value.hpp"
#include "tavik/net/socket_table.hpp"
#include "tavik/proc/process.hpp"

namespace tavik::daemon_client {
namespace fs = std::filesystem;
namespace {

// A member that is a non-negative JSON integer; anything else counts as missing.
std::optional<std::uint64_t> unsigned_member(const json::Value& v, const char* key) {
    if (!v.is_object()) return std::nullopt;
    auto it = v.find(key);
    if (it == v.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

// How a member beyond its width is read: a port is narrowed to 16 bits, as every reader of the
// lock narrows it (the pid must still hold it); a pid is never cut down to some other process's
// id, since a pid is what gets signalled.
enum class Beyond { Narrow, Missing };

template <class T>
Result<T> lock_member_from_text(std::string_view text, const char* key, Beyond beyond) {
    auto v = json::parse_value(text);
    if (!v) return std::unexpected(std::move(v.error()));
    auto n = unsigned_member(*v, key);
    if (!n || (beyond == Beyond::Missing && *n > std::numeric_limits<T>::max()))
        return failf("Invalid lock file: missing {}", key);
    return static_cast<T>(*n);
}

}  // namespace

bool daemon_holds_port(std::uint32_t pid, std::uint16_t port) {
    if (port == 0) return false;
    const std::uint32_t me = ::getuid();
    auto listener = net::find_tcp_listener(port);
    if (!listener || listener->uid != me) return false;
    auto uid = proc::process_uid(pid);
    if (!uid || *uid != me) return false;
    return proc::process_holds_socket(pid, listener->inode);
}

Result<std::uint32_t> lock_pid_from_text(std::string_view text) {
    return lock_member_from_text<std::uint32_t>(text, "pid", Beyond::Missing);
}

Result<std::uint16_t> lock_port_from_text(std::string_view text) {
    return lock_member_from_text<std::uint16_t>(text, "port", Beyond::Narrow);
}

std::optional<LockedDaemon> verified_lock(const fs::path& lock_path) {
    std::error_code ec;
    if (!fs::exists(lock_path, ec)) return std::nullopt;
    // One read for both members: a daemon rewriting the file between two reads could pair the
    // pid of one record with the port of another.
    auto text = io::read_file(lock_path);
    if (!text) return std::nullopt;
    auto pid = lock_pid_from_text(*text);
    auto port = lock_port_from_text(*text);
    if (!pid || !port || !daemon_holds_port(*pid, *port)) return std::nullopt;
    return LockedDaemon{*pid, *port};
}

}  // namespace tavik::daemon_client
