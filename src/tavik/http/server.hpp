#pragma once
// The HTTP/1.1 server of the local API: one coroutine per connection, which alone owns its
// socket (so no strand is needed), bodies read on demand, chunked streaming replies, and a
// graceful shutdown that lets requests in progress finish (streams at most `drain_limit`) before
// it closes what is left. A connection is admitted once, right after accept (a loopback peer of
// the daemon's user, loopback_guard.hpp), and any other is closed there; silent and slow clients
// of the user are dropped by the time limits below, so they cannot hold descriptors. The server
// must run on an io_context.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"
#include "tavik/http/message.hpp"

namespace tavik::http {

struct ServerOptions {
    std::chrono::milliseconds drain_limit{10'000};
    std::size_t header_limit = 64 * 1024;
    // No byte of a next request (a fresh connection or after a reply): the connection is closed.
    std::chrono::milliseconds idle_timeout{120'000};
    // A request head must be complete this long after its first byte, or after the previous
    // reply when its bytes came early; a request body may pause this long between bytes. Neither
    // applies while a reply is written, so event streams are never cut.
    std::chrono::milliseconds header_timeout{30'000};
    std::chrono::milliseconds body_timeout{30'000};
    // Pause of the accept loop after running out of descriptors or memory, instead of spinning.
    // Every other wake-up of the accept loop takes all connections that are waiting.
    std::chrono::milliseconds accept_backoff{100};
    // The user whose connections are served; unset: the user the process runs as.
    std::optional<std::uint32_t> user = std::nullopt;
};

class Server {
public:
    ~Server();
    // Resolves `host` and binds each address in turn; the first that binds is used.
    static boost::asio::awaitable<Result<std::shared_ptr<Server>>> bind(std::string host, std::uint16_t port,
                                                                        ServerOptions options = {});
    std::uint16_t port() const;
    // Whether the bound address is a loopback one (not 0.0.0.0, [::] or a network address).
    bool listens_on_loopback() const;
    // Serves until `shutdown` has drained every connection, or the drain limit has passed: then
    // the sockets still open are shut down, and what still runs on them ends on its own.
    boost::asio::awaitable<Result<void>> serve(Handler handler);
    // Safe from any thread.
    void shutdown();

    struct Impl;

private:
    explicit Server(std::shared_ptr<Impl> impl);
    // Shared with the connections, which may outlive the server by the drain limit's cut.
    std::shared_ptr<Impl> impl_;
};

}  // namespace tavik::http
