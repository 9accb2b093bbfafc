#include "tavik/net/socket_table.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>

namespace tavik::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::uint64_t inode_of(int fd) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return st.st_ino;
}

using Lookup = std::optional<SocketOwner> (*)(const tcp::endpoint&, const tcp::endpoint&);
using ListenerLookup = std::optional<SocketOwner> (*)(std::uint16_t);

struct Path {
    const char* name;
    Lookup socket;
    ListenerLookup listener;
};
// The /proc lookup as the table's paths take it; a lookup that could not run fails the test.
std::optional<SocketOwner> proc_socket(const tcp::endpoint& local, const tcp::endpoint& remote) {
    auto found = detail::proc_find_tcp_socket(local, remote);
    EXPECT_TRUE(found.has_value()) << "the /proc tables could not be read: errno " << found.error();
    return found.value_or(std::nullopt);
}

const Path kPaths[] = {{"netlink", detail::netlink_find_tcp_socket, detail::netlink_find_tcp_listener},
                       {"proc", proc_socket, detail::proc_find_tcp_listener}};

struct Stack {
    const char* name;
    const char* listen;   // address the listener binds
    const char* connect;  // address the client dials
    bool v6_only;
};
const Stack kStacks[] = {{"ipv4", "127.0.0.1", "127.0.0.1", false},
                         {"ipv6", "::1", "::1", true},
                         {"dual stack, IPv4 client", "::", "127.0.0.1", false}};

// Both ends of a connection of this process are found, with our uid and each end's own inode;
// the listener too, and nothing once the port is closed.
TEST(SocketTable, FindsBothEndsAndTheListenerOfLiveConnections) {
    for (const auto& path : kPaths)
        for (const auto& stack : kStacks) {
            SCOPED_TRACE(std::string(path.name) + ", " + stack.name);
            asio::io_context io;
            tcp::endpoint bind_at(asio::ip::make_address(stack.listen), 0);
            tcp::acceptor acceptor(io, bind_at.protocol());
            if (bind_at.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(stack.v6_only));
            boost::system::error_code ec;
            acceptor.bind(bind_at, ec);
            if (ec) {
                ADD_FAILURE() << "cannot bind " << stack.listen << ": " << ec.message();
                continue;
            }
            acceptor.listen();
            std::uint16_t port = acceptor.local_endpoint().port();

            tcp::socket client(io);
            client.connect({asio::ip::make_address(stack.connect), port});
            tcp::socket served = acceptor.accept();

            auto peer = path.socket(served.remote_endpoint(), served.local_endpoint());
            ASSERT_TRUE(peer.has_value());
            EXPECT_EQ(peer->uid, ::geteuid());
            EXPECT_EQ(peer->inode, inode_of(client.native_handle()));

            auto ours = path.socket(served.local_endpoint(), served.remote_endpoint());
            ASSERT_TRUE(ours.has_value());
            EXPECT_EQ(ours->inode, inode_of(served.native_handle()));

            auto listener = path.listener(port);
            ASSERT_TRUE(listener.has_value());
            EXPECT_EQ(listener->uid, ::geteuid());
            EXPECT_EQ(listener->inode, inode_of(acceptor.native_handle()));

            tcp::endpoint gone_client = client.local_endpoint(), server_end = served.local_endpoint();
            client.close();
            served.close();
            acceptor.close();
            EXPECT_FALSE(path.listener(port).has_value());
            EXPECT_FALSE(path.socket(gone_client, server_end).has_value());
        }
}

// Two listeners on one port: the one bound to 127.0.0.1 answers the daemon's address, not one on
// another loopback address, whichever the table lists first.
TEST(SocketTable, ListenerOnTheLoopbackAddressWinsOverOtherLoopbackAddresses) {
    asio::io_context io;
    tcp::acceptor other(io, {asio::ip::make_address("127.0.0.2"), 0});
    std::uint16_t port = other.local_endpoint().port();
    tcp::acceptor main_one(io, tcp::v4());
    boost::system::error_code ec;
    main_one.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) GTEST_SKIP() << "cannot bind 127.0.0.1:" << port << " beside 127.0.0.2: " << ec.message();
    main_one.listen();
    for (const auto& path : kPaths) {
        SCOPED_TRACE(path.name);
        auto found = path.listener(port);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->inode, inode_of(main_one.native_handle()));
    }
}

// Lookups one after another, exact ones and listener dumps mixed, on two threads: each answers
// about its own socket (no reply is taken for another's), and the process keeps one netlink
// socket however many lookups it makes, on whichever thread.
TEST(SocketTable, RepeatedLookupsAnswerRightAndKeepOneSocket) {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t port = acceptor.local_endpoint().port();
    std::vector<tcp::socket> clients, served;
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back(io);
        clients.back().connect(acceptor.local_endpoint());
        served.push_back(acceptor.accept());
    }
    // The process's netlink sockets (other descriptors come and go with what earlier tests left running).
    auto netlink_sockets = [] {
        std::size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            int domain = 0;
            socklen_t len = sizeof domain;
            const int fd = std::stoi(e.path().filename().string());
            if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_NETLINK) ++n;
        }
        return n;
    };
    auto lookups = [&] {
        for (int round = 0; round < 50; ++round) {
            const auto i = static_cast<std::size_t>(round) % served.size();
            auto peer = detail::netlink_find_tcp_socket(served[i].remote_endpoint(), served[i].local_endpoint());
            ASSERT_TRUE(peer.has_value());
            EXPECT_EQ(peer->inode, inode_of(clients[i].native_handle()));
            auto listener = detail::netlink_find_tcp_listener(port);
            ASSERT_TRUE(listener.has_value());
            EXPECT_EQ(listener->inode, inode_of(acceptor.native_handle()));
        }
    };
    lookups();  // the socket is open from here on
    const std::size_t before = netlink_sockets();
    EXPECT_GE(before, 1u);
    lookups();
    EXPECT_EQ(netlink_sockets(), before);
    std::thread other(lookups);
    other.join();
    EXPECT_EQ(netlink_sockets(), before);
}

}  // namespace
}  // namespace tavik::net
