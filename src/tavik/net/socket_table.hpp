#pragma once
// Who owns a TCP socket of this network namespace: the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, inet_diag) answer exactly and cheaply; /proc/net/tcp and tcp6 serve when
// netlink is unavailable. The daemon uses it to learn the user behind a connection, the command
// line to learn who listens on the daemon's port.

#include <cstdint>
#include <expected>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

namespace tavik::net {

struct SocketOwner {
    std::uint32_t uid;
    std::uint64_t inode;
};

// A socket lookup: the owner, nothing when no live socket matches, or the errno with which
// neither source could be read at all (out of descriptors, typically), when nothing is known.
using SocketLookup = std::expected<std::optional<SocketOwner>, int>;

// The connected TCP socket whose local end is `local` and remote end is `remote` (both IPv4 or
// both IPv6; IPv4-mapped IPv6 addresses count as IPv4). For the peer of an accepted connection,
// `local` is the peer's endpoint and `remote` ours.
SocketLookup find_tcp_socket(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote);

// The listening TCP socket on `port` bound to a loopback or wildcard address, IPv4 or IPv6. When
// several listen on the port, the one a connection to 127.0.0.1 reaches wins: bound to 127.0.0.1,
// then 0.0.0.0, then [::], then another loopback address.
std::optional<SocketOwner> find_tcp_listener(std::uint16_t port);

namespace detail {
// The two sources on their own, open for the tests: netlink only, and /proc/net/tcp{,6} only.
std::optional<SocketOwner> netlink_find_tcp_socket(const boost::asio::ip::tcp::endpoint& local,
                                                   const boost::asio::ip::tcp::endpoint& remote);
std::optional<SocketOwner> netlink_find_tcp_listener(std::uint16_t port);
SocketLookup proc_find_tcp_socket(const boost::asio::ip::tcp::endpoint& local,
                                  const boost::asio::ip::tcp::endpoint& remote);
std::optional<SocketOwner> proc_find_tcp_listener(std::uint16_t port);
}  // namespace detail

}  // namespace tavik::net
