#include "tavik/net/socket_table.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "tavik/text/hex.hpp"

namespace tavik::net {

namespace {

namespace ip = boost::asio::ip;

// An address as the kernel tables hold it: family plus 16 bytes in network order (IPv4 uses the
// first four).
struct Addr {
    int family = AF_INET;
    std::array<unsigned char, 16> bytes{};
    std::uint16_t port = 0;

    bool operator==(const Addr&) const = default;
};

Addr from_endpoint(const ip::tcp::endpoint& ep) {
    Addr a;
    a.port = ep.port();
    ip::address addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = ip::make_address_v4(ip::v4_mapped, addr.to_v6());
    if (addr.is_v4()) {
        auto b = addr.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), a.bytes.begin());
    } else {
        a.family = AF_INET6;
        a.bytes = addr.to_v6().to_bytes();
    }
    return a;
}

// The same address in IPv4-mapped IPv6 form, as a dual-stack socket's table entry shows it.
Addr mapped(const Addr& a) {
    Addr m;
    m.family = AF_INET6;
    m.port = a.port;
    m.bytes[10] = m.bytes[11] = 0xff;
    std::copy_n(a.bytes.begin(), 4, m.bytes.begin() + 12);
    return m;
}

struct Entry {
    Addr local, remote;
    int state = 0;
    SocketOwner owner{};
};

// Entries that are no connection a process holds: listeners, closed and time-wait sockets, and
// orphans (inode 0) whose owner has closed them already.
bool gone(const Entry& e) {
    return e.state == TCP_TIME_WAIT || e.state == TCP_LISTEN || e.state == TCP_CLOSE || e.owner.inode == 0;
}

// How well a listener's bound address serves a connection to 127.0.0.1: the kernel hands such a
// connection to the most specific listener, so that is the one asked about. 0 = not loopback.
int listener_rank(const Addr& a) {
    static const std::array<unsigned char, 16> zero{};
    auto v4 = [&](const unsigned char* b) {
        if (b[0] == 127 && b[1] == 0 && b[2] == 0 && b[3] == 1) return 4;
        if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return 3;
        if (b[0] == 127) return 1;
        return 0;
    };
    if (a.family == AF_INET) return v4(a.bytes.data());
    static const unsigned char mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a.bytes.data(), mapped_prefix, 12) == 0) return v4(a.bytes.data() + 12);
    if (a.bytes == zero) return 2;  // [::] takes IPv4 too unless it is IPv6-only
    std::array<unsigned char, 16> one{};
    one[15] = 1;
    return a.bytes == one ? 1 : 0;
}

// ---- netlink ----------------------------------------------------------------------------------

// One netlink socket for the process, opened on first use and kept: a lookup per accepted
// connection then costs a request and its reply, not a socket's creation and teardown, and the
// process holds one descriptor for it however many threads look up. Lookups take turns (each is
// one exchange with the kernel). A socket whose exchange went wrong (a failed send or receive, a
// reply cut short) is closed, and the next query opens a fresh one; replies to an earlier query
// that are still queued are told apart by their sequence number and skipped. A child process
// does not use its parent's socket (the kernel would hand their replies to either): it opens its
// own.
class DiagSocket {
public:
    DiagSocket() = default;
    ~DiagSocket() { reset(); }
    DiagSocket(const DiagSocket&) = delete;
    DiagSocket& operator=(const DiagSocket&) = delete;

    // The process's socket, held for one query.
    class Held {
    public:
        Held() : socket_(shared()), lock_(mutex()) {}
        DiagSocket* operator->() { return &socket_; }

    private:
        // Never destroyed, so that a lookup late in the process's exit finds them still there.
        static DiagSocket& shared() {
            static auto* diag = new DiagSocket;
            return *diag;
        }
        static std::mutex& mutex() {
            static auto* mu = new std::mutex;
            return *mu;
        }
        DiagSocket& socket_;
        std::lock_guard<std::mutex> lock_;
    };

    // Sends one request and collects the entries of the reply. nullopt when netlink failed or
    // said no (an exact lookup that finds nothing answers ENOENT, as does a kernel without the
    // TCP diagnostics module; the caller then asks /proc).
    std::optional<std::vector<Entry>> query(const inet_diag_req_v2& req, bool dump) {
        // In a forked child the socket is the parent's: left alone (it closes on exec) for one
        // of the child's own.
        if (fd_ >= 0 && owner_ != ::getpid()) fd_ = -1;
        if (fd_ < 0) {
            fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
            owner_ = ::getpid();
        }
        if (fd_ < 0) return std::nullopt;
        bool complete = false;
        auto answer = exchange(req, dump, complete);
        if (!complete) reset();
        return answer;
    }

private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // `complete`: the whole reply was read, so the socket holds nothing more of it.
    std::optional<std::vector<Entry>> exchange(const inet_diag_req_v2& req, bool dump, bool& complete) {
        const std::uint32_t seq = ++seq_;
        struct {
            nlmsghdr nlh;
            inet_diag_req_v2 req;
        } msg{};
        msg.nlh.nlmsg_len = sizeof msg;
        msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        msg.nlh.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
        msg.nlh.nlmsg_seq = seq;
        msg.req = req;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd_, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
            return std::nullopt;

        std::vector<Entry> out;
        for (;;) {
            ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            auto len = static_cast<unsigned>(n);
            bool ours = false;
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf_); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
                if (h->nlmsg_seq != seq) continue;  // left over from an earlier query
                ours = true;
                if (h->nlmsg_type == NLMSG_DONE) {
                    complete = true;
                    return out;
                }
                if (h->nlmsg_type == NLMSG_ERROR) {
                    // A dump that fails part-way may still have parts of its reply queued.
                    complete = !dump;
                    return std::nullopt;
                }
                if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                    continue;
                const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                Entry e;
                e.state = m->idiag_state;
                e.local.family = e.remote.family = m->idiag_family;
                std::memcpy(e.local.bytes.data(), m->id.idiag_src, 16);
                std::memcpy(e.remote.bytes.data(), m->id.idiag_dst, 16);
                if (m->idiag_family == AF_INET) {
                    std::fill(e.local.bytes.begin() + 4, e.local.bytes.end(), 0);
                    std::fill(e.remote.bytes.begin() + 4, e.remote.bytes.end(), 0);
                }
                e.local.port = ntohs(m->id.idiag_sport);
                e.remote.port = ntohs(m->id.idiag_dport);
                e.owner = {m->idiag_uid, m->idiag_inode};
                out.push_back(e);
            }
            // An exact lookup answers with one message and no NLMSG_DONE.
            if (!dump && ours) {
                complete = true;
                return out;
            }
        }
    }

    int fd_ = -1;
    pid_t owner_ = 0;  // the process that opened `fd_`
    std::uint32_t seq_ = 0;
    alignas(nlmsghdr) char buf_[32768];
};

inet_diag_req_v2 request(int family, std::uint32_t states) {
    inet_diag_req_v2 req{};
    req.sdiag_family = static_cast<std::uint8_t>(family);
    req.sdiag_protocol = IPPROTO_TCP;
    req.idiag_states = states;
    req.id.idiag_cookie[0] = req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return req;
}

std::optional<SocketOwner> netlink_socket(const Addr& local, const Addr& remote) {
    inet_diag_req_v2 req = request(local.family, ~0u);
    req.id.idiag_sport = htons(local.port);
    req.id.idiag_dport = htons(remote.port);
    std::memcpy(req.id.idiag_src, local.bytes.data(), 16);
    std::memcpy(req.id.idiag_dst, remote.bytes.data(), 16);
    auto found = DiagSocket::Held()->query(req, false);
    if (!found) return std::nullopt;
    for (const auto& e : *found)
        if (!gone(e) && e.local.port == local.port && e.remote.port == remote.port) return e.owner;
    return std::nullopt;
}

// ---- /proc/net/tcp{,6} --------------------------------------------------------------------------

// "0100007F:1F90": the address words are printed as the host reads the network-order bytes.
bool parse_proc_addr(std::string_view text, int family, Addr& out) {
    auto colon = text.find(':');
    std::size_t words = family == AF_INET ? 1 : 4;
    if (colon != words * 8) return false;
    out.family = family;
    out.bytes.fill(0);
    for (std::size_t w = 0; w < words; ++w) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            int d = text::hex_digit(text[w * 8 + i]);
            if (d < 0) return false;
            v = v << 4 | static_cast<std::uint32_t>(d);
        }
        std::memcpy(out.bytes.data() + w * 4, &v, 4);
    }
    std::uint32_t port = 0;
    auto p = text.substr(colon + 1);
    if (p.empty() || p.size() > 4) return false;
    for (char c : p) {
        int d = text::hex_digit(c);
        if (d < 0) return false;
        port = port << 4 | static_cast<std::uint32_t>(d);
    }
    out.port = static_cast<std::uint16_t>(port);
    return true;
}

// The table of one family; the errno when the file cannot be opened.
std::expected<std::vector<Entry>, int> proc_table(int family) {
    std::vector<Entry> out;
    errno = 0;
    std::ifstream in(family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
    if (!in) return std::unexpected(errno != 0 ? errno : EIO);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
        std::istringstream fields(line);
        std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
        if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
        Entry e;
        if (!parse_proc_addr(local, family, e.local) || !parse_proc_addr(remote, family, e.remote)) continue;
        try {
            e.state = std::stoi(state, nullptr, 16);
            e.owner = {static_cast<std::uint32_t>(std::stoul(uid)), std::stoull(inode)};
        } catch (const std::exception&) {
            continue;
        }
        out.push_back(e);
    }
    return out;
}

// Both families; a family whose table cannot be read adds nothing (a kernel without IPv6).
std::vector<Entry> proc_tables() {
    auto entries = proc_table(AF_INET).value_or(std::vector<Entry>{});
    auto v6 = proc_table(AF_INET6).value_or(std::vector<Entry>{});
    entries.insert(entries.end(), v6.begin(), v6.end());
    return entries;
}

SocketLookup proc_socket(const Addr& local, const Addr& remote) {
    auto match = [&](int family, const Addr& l, const Addr& r) -> SocketLookup {
        auto table = proc_table(family);
        if (!table) return std::unexpected(table.error());
        for (const auto& e : *table)
            if (!gone(e) && e.local == l && e.remote == r) return e.owner;
        return std::nullopt;
    };
    if (local.family == AF_INET6) return match(AF_INET6, local, remote);
    auto v4 = match(AF_INET, local, remote);
    if (!v4 || *v4) return v4;
    // Not in the IPv4 table: a dual-stack socket lists the connection in mapped form.
    auto v6 = match(AF_INET6, mapped(local), mapped(remote));
    return v6 ? v6 : SocketLookup(std::nullopt);
}

std::optional<SocketOwner> best_listener(const std::vector<Entry>& entries, std::uint16_t port) {
    std::optional<SocketOwner> best;
    int best_rank = 0;
    for (const auto& e : entries) {
        if (e.state != TCP_LISTEN || e.local.port != port) continue;
        int rank = listener_rank(e.local);
        if (rank > best_rank) {
            best_rank = rank;
            best = e.owner;
        }
    }
    return best;
}

// Every listener of both families; nullopt when netlink failed.
std::optional<std::vector<Entry>> netlink_listeners() {
    std::vector<Entry> entries;
    for (int family : {AF_INET, AF_INET6}) {
        auto found = DiagSocket::Held()->query(request(family, 1u << TCP_LISTEN), true);
        if (!found) return std::nullopt;
        entries.insert(entries.end(), found->begin(), found->end());
    }
    return entries;
}

}  // namespace

std::optional<SocketOwner> detail::netlink_find_tcp_socket(const ip::tcp::endpoint& local,
                                                           const ip::tcp::endpoint& remote) {
    Addr l = from_endpoint(local), r = from_endpoint(remote);
    if (l.family != r.family) return std::nullopt;
    if (auto found = netlink_socket(l, r)) return found;
    // A dual-stack IPv6 socket talking to an IPv4 peer is found by the IPv4 lookup above on
    // current kernels; the mapped form covers the rest.
    if (l.family == AF_INET) return netlink_socket(mapped(l), mapped(r));
    return std::nullopt;
}

std::optional<SocketOwner> detail::netlink_find_tcp_listener(std::uint16_t port) {
    auto entries = netlink_listeners();
    if (!entries) return std::nullopt;
    return best_listener(*entries, port);
}

SocketLookup detail::proc_find_tcp_socket(const ip::tcp::endpoint& local, const ip::tcp::endpoint& remote) {
    Addr l = from_endpoint(local), r = from_endpoint(remote);
    if (l.family != r.family) return std::nullopt;
    return proc_socket(l, r);
}

std::optional<SocketOwner> detail::proc_find_tcp_listener(std::uint16_t port) {
    return best_listener(proc_tables(), port);
}

// An exact netlink lookup that finds nothing cannot be told from a kernel without the TCP
// diagnostics module (both answer ENOENT), so /proc has the last word.
SocketLookup find_tcp_socket(const ip::tcp::endpoint& local, const ip::tcp::endpoint& remote) {
    if (auto found = detail::netlink_find_tcp_socket(local, remote)) return found;
    return detail::proc_find_tcp_socket(local, remote);
}

std::optional<SocketOwner> find_tcp_listener(std::uint16_t port) {
    if (auto entries = netlink_listeners()) return best_listener(*entries, port);
    return detail::proc_find_tcp_listener(port);
}

}  // namespace tavik::net
