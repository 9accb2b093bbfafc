#pragma once
// The local API serves loopback callers of the daemon's own user only and refuses cross-site use
// by browsers. Once per connection, right after accept: the peer must have a loopback address
// and its socket must belong to the daemon's user, or the connection is closed before a byte of
// it is read. Per request: one Host, and a loopback one; at most one Origin, and one of our own
// pages (the desktop shell's, or one the configuration lists). A browser's request that says it
// comes from another site (`Sec-Fetch-Site` other than same-origin or none) passes only with such
// an Origin. Requests without either (command line, scripts) pass. Refusals are 403 before anything else sees the
// request; a second Host or Origin is 400.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "tavik/http/message.hpp"

namespace tavik::http {

// The origin of the desktop shell's pages.
inline constexpr std::string_view kShellPageOrigin = "tavik-app://localhost";

bool is_loopback_host(std::string_view host);
// The shell's page origin or exactly one of `listed`; ASCII case does not count.
bool is_allowed_origin(std::string_view origin, std::span<const std::string> listed = {});
// Whether a `Sec-Fetch-Site` value says the request comes from no foreign page.
bool is_own_site(std::string_view sec_fetch_site);
// 127.0.0.0/8, ::1, and IPv4-mapped 127.0.0.0/8.
bool is_loopback_address(const boost::asio::ip::address& address);

// What the check of a freshly accepted connection found.
enum class PeerVerdict {
    served,         // a loopback peer of the daemon's user
    gone,           // the peer closed before it could be looked up: nothing to serve, nothing to say
    not_loopback,   // a daemon listening on a network address still serves only this machine
    other_user,     // `uid` holds the peer socket
    unknown_user,   // the peer socket is in no table
    lookup_failed,  // the lookup itself could not run (`error`, an errno): nothing is known
};
struct PeerCheck {
    PeerVerdict verdict = PeerVerdict::served;
    std::uint32_t uid = 0;
    int error = 0;
};

// Checks the accepted connection on `fd` from `peer` to `ours` for the daemon of `user`.
PeerCheck check_peer(int fd, const boost::asio::ip::tcp::endpoint& peer, const boost::asio::ip::tcp::endpoint& ours,
                     std::uint32_t user);

// The warnings about refused connections, each kind (another user: each uid) at most once a
// second, so that a flood of them costs the log nothing. One thread at a time.
class RefusalLog {
public:
    using Clock = std::chrono::steady_clock;
    explicit RefusalLog(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}
    // Logs the refusal unless one of its kind was logged less than a second ago; whether it did.
    bool note(const PeerCheck& check, const boost::asio::ip::tcp::endpoint& peer);

private:
    std::function<Clock::time_point()> now_;
    std::map<std::pair<PeerVerdict, std::uint32_t>, Clock::time_point> last_;
};

// The per-request guard, with the configuration's list of allowed origins.
Middleware loopback_guard(std::vector<std::string> allowed_origins);

}  // namespace tavik::http
