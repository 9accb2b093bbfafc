#pragma once
// Whom the command line is about to talk to. daemon.lock names a pid and a port, but the file
// outlives a killed daemon, and its port may since have been taken by anything. A lock counts
// only while its pid holds the port: the listening socket that a connection to 127.0.0.1:<port>
// reaches belongs to this user and is one of that process's open descriptors, and the process
// runs as this user. Anything else is a stale lock; nothing is sent to it.

#include <cstdint>

namespace tavik::daemon_client {

bool daemon_holds_port(std::uint32_t pid, std::uint16_t port);

}  // namespace tavik::daemon_client
