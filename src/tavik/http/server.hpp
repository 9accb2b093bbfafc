#pragma once
// The HTTP/1.1 server of the local API: one coroutine per connection on its own strand, bodies
// read on demand, chunked streaming replies, and a graceful shutdown that lets requests in
// progress finish (streams at most `drain_limit`) before it closes what is left.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"
#include "tavik/http/message.hpp"

namespace tavik::http {

struct ServerOptions {
    std::chrono::milliseconds drain_limit{10'000};
    std::size_t header_limit = 64 * 1024;
};

class Server {
public:
    ~Server();
    // Resolves `host` and binds each address in turn; the first that binds is used.
    static boost::asio::awaitable<Result<std::shared_ptr<Server>>> bind(std::string host, std::uint16_t port,
                                                                        ServerOptions options = {});
    std::uint16_t port() const;
    // Serves until `shutdown` has drained every connection.
    boost::asio::awaitable<Result<void>> serve(Handler handler);
    // Safe from any thread.
    void shutdown();

    struct Impl;

private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavik::http
