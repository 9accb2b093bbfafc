#pragma once
// Plain request and response types of the local HTTP API. Handlers see only these; the Beast
// machinery stays inside the server's translation unit.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"

namespace tavik::http {

struct Header {
    std::string name;  // as received or as set; compared without regard to ASCII case
    std::string value;
};

// Why reading a request body failed.
enum class BodyError { TooLarge, Io };

// The body of a request, read on demand so that a handler can refuse a request before its body.
class BodySource {
public:
    virtual ~BodySource() = default;
    // The whole body; `BodyError::TooLarge` when it is longer than `limit` bytes.
    virtual boost::asio::awaitable<std::expected<std::string, BodyError>> read_all(std::size_t limit) = 0;
    // The next piece of the body; nullopt at its end. Reading in pieces sets no limit of its own:
    // the reader counts (a form reader fails the part that crosses its limit). A body is read
    // either whole or in pieces, never both. This default gives the whole body as one piece.
    virtual boost::asio::awaitable<std::expected<std::optional<std::string>, BodyError>> read_some();

private:
    bool whole_given_ = false;
};

// The socket address of the connection that carried a request.
struct PeerAddress {
    std::string ip;  // "127.0.0.1", "::1", "::ffff:10.0.0.2"
    std::uint16_t port = 0;
};
// "127.0.0.1:5000", "[::1]:5000".
std::string peer_text(const PeerAddress& peer);

// Values a layer attaches to a request for the handlers behind it, at most one per type.
class RequestExtensions {
public:
    template <class T>
    void insert(T value) {
        for (auto& item : items_)
            if (item.type() == typeid(T)) {
                item = std::move(value);
                return;
            }
        items_.emplace_back(std::move(value));
    }
    template <class T>
    const T* get() const {
        for (const auto& item : items_)
            if (const T* v = std::any_cast<T>(&item)) return v;
        return nullptr;
    }

private:
    std::vector<std::any> items_;
};

struct Request {
    std::string method;                         // "GET", "POST", ...
    std::string target;                         // the raw request target, "/api/x?y=1"
    std::string path;                           // the target up to '?'
    std::string query;                          // the raw text after '?', empty when there is none
    unsigned version = 11;                      // HTTP/1.1 as 11, HTTP/1.0 as 10
    std::vector<Header> headers;                // in received order
    std::map<std::string, std::string> params;  // `{name}` segments of the matched route, percent-decoded
    std::string remote_address;
    std::optional<PeerAddress> peer;  // set by the server for every request it reads
    RequestExtensions extensions;
    std::shared_ptr<BodySource> body_source;

    std::optional<std::string_view> header(std::string_view name) const;
    boost::asio::awaitable<std::expected<std::string, BodyError>> read_body(std::size_t limit);
};

// A body produced piece by piece (event streams). `next` gives nullopt at the end; the server
// cancels it when the client goes away or the daemon shuts down. A body whose source broke off
// says so with `failed()` once `next` has given nullopt: the server then closes the connection
// without the final chunk, so the client sees a cut body rather than a complete one.
class StreamBody {
public:
    virtual ~StreamBody() = default;
    virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
    virtual bool failed() const { return false; }
    // Gets back a piece of `next` once it has been written, for a body that can reuse its memory.
    virtual void recycle(std::string piece) { (void)piece; }
};

class WebSocket;  // websocket.hpp

// Set on a 101 reply to a WebSocket handshake: the server then switches the connection and runs
// this on it, on the connection's own strand, until the connection ends.
using UpgradeHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<WebSocket>)>;

struct Response {
    int status = 200;
    std::vector<Header> headers;
    std::string body;
    std::shared_ptr<StreamBody> stream;  // when set, `body` is ignored and the reply is chunked
    UpgradeHandler upgrade;              // when set (with status 101), see UpgradeHandler

    static Response empty(int status);
    static Response json(int status, std::string body);
    static Response text(int status, std::string body);

    std::optional<std::string_view> header(std::string_view name) const;
    void set_header(std::string_view name, std::string value);  // replaces
    void add_header(std::string_view name, std::string value);  // appends
};

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
using Middleware = std::function<boost::asio::awaitable<Response>(Request&, const Handler& next)>;

// `mw` wrapped around `inner`: a request passes `mw` first.
Handler wrap(Middleware mw, Handler inner);

}  // namespace tavik::http
