#pragma once
// The command line's HTTP client of the local daemon: plain HTTP/1.1 to
// http://127.0.0.1:<port><target>, never through a proxy, no credential, no time-out (a slow
// daemon is waited for; only the daemon's own limits end a request). One connection per request.
//
//   CO_TRY_LET(auto reply, co_await daemon_client::get(port, "/api/status"));
//   if (!reply.ok()) ...;                       // judged by the status alone
//   CO_TRY_LET(auto body, reply.json());        // or reply.json_or_null()
//
//   CO_TRY_LET(auto stream, co_await daemon_client::open_stream(port, request));
//   while (true) {
//       CO_TRY_LET(auto event, co_await stream->next_event());
//       if (!event) break;                       // the stream has ended
//       ...
//   }

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavik/daemon_client/event_stream_parser.hpp"
#include "tavik/error.hpp"
#include "tavik/json/value.hpp"

namespace tavik::daemon_client {

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method = "GET";
    std::string target;               // path and query, e.g. "/api/models/list?page=1"
    std::vector<Header> headers;      // sent as given, after Host
    std::optional<std::string> body;  // sent with Content-Length; Content-Type defaults to JSON
    // A limit over the whole exchange of `send` (connecting, writing, the whole reply); once it
    // passes, the connection is dropped and the call fails as a transport error. 0: none.
    std::chrono::milliseconds timeout{0};
};

struct Reply {
    int status = 0;
    std::vector<Header> headers;  // in received order
    std::string body;

    bool ok() const { return status >= 200 && status <= 299; }
    // "500 Internal Server Error"
    std::string status_text() const;
    // The first header of that name (case-insensitive).
    std::optional<std::string_view> header(std::string_view name) const;
    // The body as JSON; "error decoding response body" with the parser's error as cause.
    Result<json::Value> json() const;
    // The body as JSON, null when it is not JSON.
    json::Value json_or_null() const;
};

// "http://127.0.0.1:<port>"
std::string base_url(std::uint16_t port);

// `path` with the pairs appended as a form-encoded query ("?k=v&k2=v2"), in the order given.
std::string with_query(std::string path, const std::vector<std::pair<std::string, std::string>>& pairs);

// Sends the request and reads the whole reply. A connection that is refused or breaks before the
// reply is complete is an error ("error sending request for url (...)" with the system's error).
boost::asio::awaitable<Result<Reply>> send(std::uint16_t port, Request request);
boost::asio::awaitable<Result<Reply>> get(std::uint16_t port, std::string target);
// POST without a body.
boost::asio::awaitable<Result<Reply>> post(std::uint16_t port, std::string target);
boost::asio::awaitable<Result<Reply>> post_json(std::uint16_t port, std::string target, const json::Value& body,
                                                std::chrono::milliseconds timeout = {});
boost::asio::awaitable<Result<Reply>> put_json(std::uint16_t port, std::string target, const json::Value& body);
boost::asio::awaitable<Result<Reply>> delete_(std::uint16_t port, std::string target);

// A reply whose body is read while it arrives (event streams, long outputs).
class Stream {
public:
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    int status() const;
    bool ok() const { return status() >= 200 && status() <= 299; }
    std::string status_text() const;
    const std::vector<Header>& headers() const;

    // The next piece of the body as it arrived; nothing once the body has ended.
    boost::asio::awaitable<Result<std::optional<std::string>>> next_chunk();
    // The next event of a text/event-stream body; nothing once the body has ended.
    boost::asio::awaitable<Result<std::optional<StreamEvent>>> next_event();
    // The rest of the body (for a reply that turned out not to be a stream, e.g. an error).
    boost::asio::awaitable<Result<std::string>> read_rest();
    // Drops the connection; the daemon sees the client go away.
    void close();

    struct Impl;
    explicit Stream(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// Sends the request and returns once the reply's status line and headers are in.
// Accept: text/event-stream is added unless the request names an Accept header itself.
boost::asio::awaitable<Result<std::unique_ptr<Stream>>> open_stream(std::uint16_t port, Request request);

}  // namespace tavik::daemon_client
