#pragma once
// Outbound HTTP(S) to remote peers: libcurl's multi interface driven from the Asio loop through
// its socket and timer callbacks, so no thread ever blocks on the network.
//
//     auto client = net::HttpClient::create(co_await asio::this_coro::executor,
//                                           {.connect_timeout = 5s, .request_timeout = 15s});
//     net::HttpRequest req{.method = "GET", .url = "https://example.test/x"};
//     req.headers.push_back({"Accept", "application/json"});
//     auto reply = co_await client.send(std::move(req));          // whole body
//     auto stream = co_await client.open(std::move(req2));        // head first, body in pieces
//     while (auto piece = co_await (*stream)->next()) ...          // Result<optional<string>>
//
// - TLS peer and host verification stay on; the system CA store is used, or the file named by
//   SSL_CERT_FILE (and the folder SSL_CERT_DIR) when set, unless the request asks for the system
//   store alone. Environment proxies are honoured unless the client is made with `no_proxy`
//   (loopback peers).
// - Copies of a client share its connection pools: one curl multi handle per event loop that
//   starts transfers, driven on that loop, so a transfer never leaves the thread of the
//   connection that asked for it. (Callers on other executors use the loop the client was made
//   with.)
// - A request leaves once per call: when a kept-alive connection dies before any reply, the call
//   fails ("Empty reply from server", as on a new connection) instead of being sent again.
// - `send` applies the client's request time-out; `open` (streams) has none — only the connect
//   time-out — because event streams and downloads may run for as long as they like.
// - Cancelling the awaiting coroutine (or dropping an HttpStream) closes the transfer at once.
// - A header value holding a control character other than tab is refused before anything is
//   sent, so a value can never smuggle in another header.
// - Redirects are not followed unless the request allows some (to http and https addresses only).
// - A request may set a total time-out of its own, which also bounds a stream's body (downloads).
// - A request body may also come from an UploadSource of known size (files that are not held in
//   memory): it is sent with Content-Length, never chunked, and read piece by piece from the
//   transfer's own callback, which never waits for the disk.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"

namespace tavik::net {

struct HttpHeader {
    std::string name;
    std::string value;
};

// Which certificate authorities a TLS peer is checked against.
enum class CaStore {
    Environment,  // SSL_CERT_FILE / SSL_CERT_DIR when set, else the system store
    System,       // the system store alone, whatever the environment names
};

// A request body of known size, handed to the transfer piece by piece. One source may serve
// several transfers one after the other (the attempts of an upload), never two at once.
class UploadSource {
public:
    virtual ~UploadSource() = default;
    virtual std::uint64_t size() const = 0;
    // Called before a transfer starts: the next read begins at offset 0 again. `wake` may be
    // called from any thread; the source calls it once bytes are there after a read that
    // answered `pause`.
    virtual void begin(std::function<void()> wake) = 0;
    struct Piece {
        std::size_t n = 0;    // bytes copied; 0 with neither flag set: the end of the body
        bool pause = false;   // nothing ready yet: the transfer waits for `wake`
        bool failed = false;  // the body cannot be produced: the transfer fails
    };
    // Runs on the event loop inside the transfer: never blocks.
    virtual Piece read(char* out, std::size_t max) = 0;
    // Whether the body may still be sent as it was described (a file still unchanged). Called
    // before each transfer, on a worker: it may touch the disk.
    virtual Result<void> check() const { return {}; }
};

// A source over bytes held in memory.
std::shared_ptr<UploadSource> memory_upload(std::string bytes);

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<HttpHeader> headers = {};  // sent in this order, after the client library's own
    std::optional<std::string> body = {};
    // A body read piece by piece instead of `body` (which must then be empty).
    std::shared_ptr<UploadSource> upload = {};
    // Dot segments ("/./", "/../") of the URL's path are sent as they are, not resolved.
    bool path_as_is = false;
    // Redirects followed before the reply counts as final; 0: a redirect is itself the reply.
    int max_redirects = 0;
    CaStore ca = CaStore::Environment;
    // `send` keeps at most this many body bytes and ends the transfer once more arrive; the reply
    // is then marked `truncated`. 0: no limit.
    std::size_t max_body = 0;
    // A limit over the whole transfer (connecting, the head and the whole body), streams
    // included; once it passes, the transfer fails as timed out. 0: the client's own limits.
    std::chrono::milliseconds total_timeout{0};
};

struct HttpResponse {
    int status = 0;
    std::vector<HttpHeader> headers;  // in received order
    std::string body;
    bool truncated = false;  // the body went past the request's `max_body` and was cut there

    std::optional<std::string_view> header(std::string_view name) const;
};

struct ClientOptions {
    std::chrono::milliseconds connect_timeout{0};  // 0: the library's default
    std::chrono::milliseconds request_timeout{0};  // 0: none; applies to `send` only
    bool no_proxy = false;
};

// The head of a reply whose body is read piece by piece.
class HttpStream {
public:
    virtual ~HttpStream() = default;
    virtual int status() const = 0;
    virtual const std::vector<HttpHeader>& headers() const = 0;
    std::optional<std::string_view> header(std::string_view name) const;
    // The next piece of the body; nullopt at its end; an error when the transfer failed.
    virtual boost::asio::awaitable<Result<std::optional<std::string>>> next() = 0;
    // The rest of the body in one piece.
    boost::asio::awaitable<Result<std::string>> read_all();
    // Takes back a piece that `next` gave once the caller is done with it, so that later bytes
    // are read into its memory rather than into memory allocated (and paged in) afresh. Optional.
    virtual void recycle(std::string piece) { (void)piece; }
    // Closes the transfer now; `next` then fails.
    virtual void cancel() = 0;
};

// Why a header is refused: "invalid header value of `Timezone`"; nullopt when it is fine.
std::optional<std::string> check_header(const HttpHeader& h);

// The context text of a `send` failure that came after the reply's head had arrived.
inline constexpr std::string_view kBodyReadContext = "reading the reply body";

class HttpClient {
public:
    HttpClient() = default;
    static HttpClient create(const boost::asio::any_io_executor& ex, ClientOptions options = {});

    explicit operator bool() const { return static_cast<bool>(pools_); }
    const ClientOptions& options() const { return options_; }

    boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request) const;
    boost::asio::awaitable<Result<std::unique_ptr<HttpStream>>> open(HttpRequest request) const;

    struct Engine;
    struct Pools;

private:
    std::shared_ptr<Pools> pools_;
    ClientOptions options_;
};

}  // namespace tavik::net
