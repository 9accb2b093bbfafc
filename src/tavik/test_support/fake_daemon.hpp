#pragma once
// An in-process stand-in for the local daemon in unit tests: our own HTTP server on a loopback
// port of the system's choosing, with the routes a test gives, served on a thread of its own.
// Replies can be streamed in chosen pieces with pauses between them (`PiecesBody`), so byte-level
// cases of a stream reader reach the client exactly as written.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavik/http/router.hpp"
#include "tavik/http/server.hpp"

namespace tavik::test_support {

struct FakeDaemon {
    boost::asio::io_context io;
    std::shared_ptr<http::Server> server;
    std::thread thread;

    explicit FakeDaemon(const std::function<void(http::Router&)>& routes) {
        http::Router router;
        routes(router);
        // The coroutine outlives this constructor's locals: it owns what it uses.
        auto started = std::make_shared<std::promise<void>>();
        auto ready = started->get_future();
        boost::asio::co_spawn(
            io,
            [this, handler = router.handler(), started]() -> boost::asio::awaitable<void> {
                server = *co_await http::Server::bind("127.0.0.1", 0);
                started->set_value();
                (void)co_await server->serve(handler);  // ends with the stop at the fixture's end
            },
            boost::asio::detached);
        thread = std::thread([this] { io.run(); });
        ready.wait();
    }
    ~FakeDaemon() {
        io.stop();
        thread.join();
    }
    std::uint16_t port() const { return server->port(); }
};

// A body written piece by piece; each piece after its pause (none when zero).
class PiecesBody final : public http::StreamBody {
public:
    struct Piece {
        std::string bytes;
        std::chrono::milliseconds pause{0};
    };
    explicit PiecesBody(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {}

    boost::asio::awaitable<std::optional<std::string>> next() override {
        if (next_ == pieces_.size()) co_return std::nullopt;
        const Piece& p = pieces_[next_++];
        if (p.pause.count() > 0) {
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, p.pause);
            co_await t.async_wait(boost::asio::use_awaitable);
        }
        co_return p.bytes;
    }

private:
    std::vector<Piece> pieces_;
    std::size_t next_ = 0;
};

}  // namespace tavik::test_support
