#include "tavik/daemon_client/identity.hpp"

#include <unistd.h>

#include "tavik/net/socket_table.hpp"
#include "tavik/proc/process.hpp"

namespace tavik::daemon_client {

bool daemon_holds_port(std::uint32_t pid, std::uint16_t port) {
    if (port == 0) return false;
    const std::uint32_t me = ::getuid();
    auto listener = net::find_tcp_listener(port);
    if (!listener || listener->uid != me) return false;
    auto uid = proc::process_uid(pid);
    if (!uid || *uid != me) return false;
    return proc::process_holds_socket(pid, listener->inode);
}

}  // namespace tavik::daemon_client
