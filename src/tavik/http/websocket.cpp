#include "tavik/http/websocket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>

#include "tavik/text/utf8.hpp"

namespace tavik::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = beast::websocket;
namespace bhttp = beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
constexpr auto ws_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kMessageLimit = 64 * 1024 * 1024;
constexpr std::size_t kWriteBuffer = 128 * 1024;
constexpr unsigned char kFin = 0x80;
constexpr unsigned char kOpText = 0x1;
constexpr unsigned char kOpClose = 0x8;
constexpr std::uint16_t kProtocolError = 1002;

// Follows the client's frames as they are read, for what the WebSocket layer lets through: a
// close code that no endpoint may send (5000 and up among them) and a 64-bit payload length with
// its top bit set are protocol errors, to be answered with 1002, not echoed or taken for a
// message that is too big.
class FrameCheck {
public:
    // Whether the bytes, which follow those fed before, break the protocol.
    bool violates(const unsigned char* p, std::size_t n) {
        while (n > 0 && !broken_) {
            if (payload_left_ > 0) {
                const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, n));
                for (std::size_t i = 0; i < take && close_bytes_ < 2; ++i, ++close_bytes_)
                    close_code_[close_bytes_] = p[i] ^ mask_[(payload_at_ + i) % 4];
                payload_at_ += take;
                payload_left_ -= take;
                p += take;
                n -= take;
                if (is_close_ && close_bytes_ == 2 && !valid_close_code()) broken_ = true;
                continue;
            }
            head_[head_size_++] = *p++;
            --n;
            head_complete();
        }
        return broken_;
    }

private:
    static bool is_valid_close_code(unsigned code) {
        if (code < 1000 || code >= 5000) return false;
        if (code >= 1016 && code <= 2999) return false;
        return code != 1004 && code != 1005 && code != 1006 && code != 1014 && code != 1015;
    }
    bool valid_close_code() const { return is_valid_close_code((close_code_[0] << 8) | close_code_[1]); }

    // Takes the head once it is whole.
    void head_complete() {
        if (head_size_ < 2) return;
        const unsigned len7 = head_[1] & 0x7F;
        const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
        const bool masked = (head_[1] & 0x80) != 0;
        const std::size_t whole = 2 + ext + (masked ? 4 : 0);
        if (len7 == 127 && head_size_ == 3 && (head_[2] & 0x80) != 0) {
            broken_ = true;
            return;
        }
        if (head_size_ < whole) return;
        // An unmasked client frame is refused by the layer itself; nothing to follow after it.
        std::uint64_t len = len7;
        if (ext > 0) {
            len = 0;
            for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | head_[2 + i];
        }
        for (std::size_t i = 0; i < 4; ++i) mask_[i] = masked ? head_[2 + ext + i] : 0;
        is_close_ = (head_[0] & 0x0F) == kOpClose;
        close_bytes_ = is_close_ ? 0 : 2;
        payload_left_ = len;
        payload_at_ = 0;
        head_size_ = 0;
    }

    unsigned char head_[14] = {};
    std::size_t head_size_ = 0;
    unsigned char mask_[4] = {};
    std::uint64_t payload_left_ = 0;
    std::uint64_t payload_at_ = 0;
    bool is_close_ = false;
    std::size_t close_bytes_ = 2;
    unsigned close_code_[2] = {};
    bool broken_ = false;
};

// The socket under the WebSocket stream. Every byte written goes through one queue in order: the
// frames Beast writes itself (pongs, the close) and the text frames the connection frames itself.
// What is queued while a socket write is in flight goes out with the next one, so a burst of
// frames costs a few writes, and frames never interleave. A write completes once its bytes have
// been handed to the socket. A write that fails or is cut short (through the cancellation slot of
// any waiting write) ends the queue: what waits and what comes after fails. All of it runs on the
// connection's strand.
class QueuedSocket {
public:
    using executor_type = tcp::socket::executor_type;
    using next_layer_type = tcp::socket;
    using lowest_layer_type = tcp::socket::lowest_layer_type;
    using Handler = asio::any_completion_handler<void(error_code, std::size_t)>;

    explicit QueuedSocket(tcp::socket socket) : st_(std::make_shared<State>(std::move(socket))) {}

    executor_type get_executor() noexcept { return st_->socket.get_executor(); }
    tcp::socket& next_layer() noexcept { return st_->socket; }
    lowest_layer_type& lowest_layer() noexcept { return st_->socket.lowest_layer(); }

    // The client's bytes pass the frame check on their way to Beast. Bytes that break the
    // protocol are not handed on: the close frame that says so is queued, and the read fails.
    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [st = st_](auto handler, const MutableBuffers& bufs) {
                if (st->violated) return State::fail_soon(st, std::move(handler));
                auto slot = asio::get_associated_cancellation_slot(handler);
                auto ex = asio::get_associated_executor(handler, st->socket.get_executor());
                st->socket.async_read_some(
                    bufs, asio::bind_cancellation_slot(
                              slot, asio::bind_executor(
                                        ex, [st, bufs, h = std::move(handler)](error_code ec, std::size_t n) mutable {
                                            if (!ec && st->framing && st->checks(bufs, n)) {
                                                State::queue_protocol_close(st);
                                                ec = make_error_code(asio::error::connection_aborted);
                                                n = 0;
                                            }
                                            std::move(h)(ec, n);
                                        })));
            },
            token, buffers);
    }

    // Completes once every byte queued so far has gone, or the queue has failed.
    template <class Token>
    auto async_flush(Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [st = st_](auto handler) {
                if (st->failed) return State::fail_soon(st, std::move(handler));
                State::enqueue(st, std::move(handler), 0, true);
                State::finish(st);  // nothing may be left to write
            },
            token);
    }

    bool violated() const noexcept { return st_->violated; }

    // From the handshake's end on, Beast writes only whole frames.
    void handshake_done() noexcept { st_->framing = true; }

    // Beast's writes (the handshake's reply, then frames): each taken whole.
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [st = st_](auto handler, const ConstBuffers& bufs) {
                const std::size_t n = asio::buffer_size(bufs);
                if (st->failed) return State::fail_soon(st, std::move(handler));
                std::string& out = st->pending;
                const std::size_t at = out.size();
                out.resize(at + n);
                asio::buffer_copy(asio::buffer(out.data() + at, n), bufs);
                if (st->framing && n > 0 && static_cast<unsigned char>(out[at]) == (kFin | kOpClose))
                    st->close_queued = true;
                State::enqueue(st, std::move(handler), n, true);
            },
            token, buffers);
    }

    // Text messages, each as one unmasked final frame (the bytes Beast would write for it).
    // Fails once a close frame is queued: nothing follows it.
    template <class Token>
    auto async_write_texts(std::vector<std::string> texts, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [st = st_](auto handler, std::vector<std::string> all) {
                if (st->failed || st->close_queued) return State::fail_soon(st, std::move(handler));
                std::size_t n = 0;
                for (const auto& text : all) n += text.size();
                st->pending.reserve(st->pending.size() + n + all.size() * 10);
                for (const auto& text : all) append_text_frame(st->pending, text);
                State::enqueue(st, std::move(handler), n, false);
            },
            token, std::move(texts));
    }

private:
    static void append_text_frame(std::string& out, const std::string& text) {
        unsigned char head[10];
        std::size_t n = 2;
        head[0] = kFin | kOpText;
        const std::uint64_t len = text.size();
        if (len <= 125) {
            head[1] = static_cast<unsigned char>(len);
        } else if (len <= 0xFFFF) {
            head[1] = 126;
            head[2] = static_cast<unsigned char>(len >> 8);
            head[3] = static_cast<unsigned char>(len);
            n = 4;
        } else {
            head[1] = 127;
            for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<unsigned char>(len >> (56 - 8 * i));
            n = 10;
        }
        out.append(reinterpret_cast<const char*>(head), n);
        out.append(text);
    }

    struct Waiter {
        std::uint64_t end;   // written once the socket has taken this many bytes in all
        std::size_t result;  // the size the write reports
        Handler handler;
        std::uint64_t id = 0;
    };

    struct State {
        explicit State(tcp::socket s) : socket(std::move(s)) {}
        tcp::socket socket;
        std::string pending;        // queued, not yet handed to the socket
        std::string in_flight;      // being written
        std::uint64_t written = 0;  // bytes the socket has taken in all
        bool writing = false;
        bool framing = false;  // the handshake is over: every write is a frame
        bool close_queued = false;
        error_code failed;
        std::vector<Waiter> waiters;  // in the order of their ends
        std::uint64_t next_id = 0;
        asio::cancellation_signal cut;
        FrameCheck check;
        bool violated = false;  // the client broke the protocol: its 1002 is queued

        template <class MutableBuffers>
        bool checks(const MutableBuffers& bufs, std::size_t n) {
            for (auto it = asio::buffer_sequence_begin(bufs); n > 0 && it != asio::buffer_sequence_end(bufs); ++it) {
                const asio::mutable_buffer b = *it;
                const std::size_t take = std::min(n, b.size());
                if (check.violates(static_cast<const unsigned char*>(b.data()), take)) return true;
                n -= take;
            }
            return false;
        }

        static void queue_protocol_close(const std::shared_ptr<State>& st) {
            st->violated = true;
            if (st->close_queued || st->failed) return;
            st->close_queued = true;
            const unsigned char frame[] = {kFin | kOpClose, 2, kProtocolError >> 8, kProtocolError & 0xFF};
            st->pending.append(reinterpret_cast<const char*>(frame), sizeof frame);
            start(st);
        }

        // A text write whose wait was cut short: its caller goes on at once, its bytes stay
        // queued (a frame cut in half would leave nothing after it readable).
        static void abandon(const std::shared_ptr<State>& st, std::uint64_t id) {
            for (auto it = st->waiters.begin(); it != st->waiters.end(); ++it) {
                if (it->id != id) continue;
                Waiter w = std::move(*it);
                st->waiters.erase(it);
                auto slot = w.handler.get_cancellation_slot();
                if (slot.is_connected()) slot.clear();
                auto ex = asio::get_associated_executor(w.handler, st->socket.get_executor());
                asio::dispatch(ex, [h = std::move(w.handler)]() mutable {
                    std::move(h)(make_error_code(asio::error::operation_aborted), 0);
                });
                return;
            }
        }

        template <class H>
        static void fail_soon(const std::shared_ptr<State>& st, H handler) {
            const error_code ec = st->failed ? st->failed : make_error_code(asio::error::broken_pipe);
            auto ex = asio::get_associated_executor(handler, st->socket.get_executor());
            asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec, 0); });
        }

        // `cut`: a cancellation cuts the socket's write (Beast's own frames: the stream is of
        // no use after that anyway); else it only lets the caller go (see `abandon`).
        template <class H>
        static void enqueue(const std::shared_ptr<State>& st, H handler, std::size_t result, bool cut) {
            const std::uint64_t end = st->written + st->in_flight.size() + st->pending.size();
            const std::uint64_t id = ++st->next_id;
            // The type-erased handler takes the caller's cancellation slot for itself and hands
            // on what comes there through a slot of its own: the cut listens on that one (what
            // is put in the caller's slot before the wrapping is thrown out by it).
            Handler wrapped(std::move(handler));
            auto slot = wrapped.get_cancellation_slot();
            if (slot.is_connected())
                slot.assign([w = std::weak_ptr<State>(st), cut, id](asio::cancellation_type) {
                    auto s = w.lock();
                    if (!s) return;
                    if (cut) {
                        s->cut.emit(asio::cancellation_type::terminal);
                        return;
                    }
                    // Not from within the slot's own handler, which the abandon clears.
                    asio::post(s->socket.get_executor(), [w, id] {
                        if (auto s2 = w.lock()) abandon(s2, id);
                    });
                });
            st->waiters.push_back(Waiter{end, result, std::move(wrapped), id});
            start(st);
        }

        static void start(const std::shared_ptr<State>& st) {
            if (st->writing || st->pending.empty() || st->failed) return;
            st->writing = true;
            st->in_flight.swap(st->pending);
            st->pending.clear();
            asio::async_write(st->socket, asio::buffer(st->in_flight),
                              asio::bind_cancellation_slot(st->cut.slot(), [st](error_code ec, std::size_t n) {
                                  st->writing = false;
                                  st->written += n;
                                  st->in_flight.clear();
                                  if (ec) st->failed = ec;
                                  finish(st);
                                  start(st);
                              }));
        }

        // Completes the writes whose bytes have all gone (every one once the queue has failed).
        static void finish(const std::shared_ptr<State>& st) {
            std::size_t done = 0;
            while (done < st->waiters.size() && (st->failed || st->waiters[done].end <= st->written)) ++done;
            if (done == 0) return;
            std::vector<Waiter> ready(std::make_move_iterator(st->waiters.begin()),
                                      std::make_move_iterator(st->waiters.begin() + static_cast<std::ptrdiff_t>(done)));
            st->waiters.erase(st->waiters.begin(), st->waiters.begin() + static_cast<std::ptrdiff_t>(done));
            // Every cut is let go of before any caller resumes: a caller may start its next
            // write from its handler, through the same slot.
            for (Waiter& w : ready) {
                auto slot = w.handler.get_cancellation_slot();
                if (slot.is_connected()) slot.clear();
            }
            const error_code ec = st->failed;
            for (Waiter& w : ready) {
                auto ex = asio::get_associated_executor(w.handler, st->socket.get_executor());
                asio::dispatch(
                    ex, [h = std::move(w.handler), ec, n = ec ? 0 : w.result]() mutable { std::move(h)(ec, n); });
            }
        }
    };

    std::shared_ptr<State> st_;
};

// Beast ends the connection through this, found by argument-dependent lookup.
template <class TeardownHandler>
void async_teardown(beast::role_type role, QueuedSocket& socket, TeardownHandler&& handler) {
    bws::async_teardown(role, socket.next_layer(), std::forward<TeardownHandler>(handler));
}

class BeastWebSocket final : public WebSocket, public std::enable_shared_from_this<BeastWebSocket> {
public:
    explicit BeastWebSocket(tcp::socket socket) : executor_(socket.get_executor()), ws_(std::move(socket)) {
        ws_.read_message_max(kMessageLimit);
        ws_.write_buffer_bytes(kWriteBuffer);
        ws_.auto_fragment(false);
        bws::permessage_deflate no_deflate;
        no_deflate.server_enable = false;
        no_deflate.client_enable = false;
        ws_.set_option(no_deflate);
        // No idle limit and no pings of our own: a connection lasts until the client leaves.
        ws_.set_option(bws::stream_base::timeout{bws::stream_base::none(), bws::stream_base::none(), false});
        ws_.control_callback([this](bws::frame_type kind, beast::string_view) {
            if (!control_) return;
            if (kind == bws::frame_type::ping)
                control_(WsControl::Ping);
            else if (kind == bws::frame_type::pong)
                control_(WsControl::Pong);
        });
    }

    asio::awaitable<bool> accept(bhttp::request<bhttp::empty_body> req, std::vector<Header> extra) {
        ws_.set_option(bws::stream_base::decorator([extra = std::move(extra)](bws::response_type& res) {
            res.set(bhttp::field::server, "tavik");  // not Beast's name and version
            for (const auto& h : extra) res.insert(h.name, h.value);
        }));
        auto [ec] = co_await ws_.async_accept(req, ws_tuple);
        ws_.next_layer().handshake_done();
        co_return !ec;
    }

    asio::any_io_executor executor() const override { return executor_; }

    void on_control(std::function<void(WsControl)> callback) override { control_ = std::move(callback); }

    asio::awaitable<WsIncoming> read() override {
        auto self = shared_from_this();
        buffer_.clear();
        auto [ec, n] = co_await ws_.async_read(buffer_, ws_tuple);
        WsIncoming in;
        if (ec == bws::error::closed) {
            in.kind = WsIncoming::Kind::Close;
            const auto& reason = ws_.reason();
            if (reason.code != bws::close_code::none) in.close_code = static_cast<std::uint16_t>(reason.code);
            co_return in;
        }
        if (ec) co_return in;
        in.kind = ws_.got_text() ? WsIncoming::Kind::Text : WsIncoming::Kind::Binary;
        in.data = beast::buffers_to_string(buffer_.data());
        buffer_.consume(n);
        co_return in;
    }

    asio::awaitable<bool> write_text(std::string text, asio::cancellation_slot cancel) override {
        std::vector<std::string> one;
        one.push_back(std::move(text));
        auto writing = write_texts(std::move(one), cancel);
        co_return co_await std::move(writing);
    }

    asio::awaitable<bool> write_texts(std::vector<std::string> texts, asio::cancellation_slot cancel) override {
        auto self = shared_from_this();
        auto token = asio::bind_cancellation_slot(cancel, ws_tuple);
        auto [ec, n] = co_await ws_.next_layer().async_write_texts(std::move(texts), std::move(token));
        co_return !ec;
    }

    asio::awaitable<bool> close(std::uint16_t code, std::string reason, asio::cancellation_slot cancel) override {
        auto self = shared_from_this();
        if (ws_.next_layer().violated()) {
            // The 1002 is on its way; Beast's stream has failed with the read.
            auto token = asio::bind_cancellation_slot(cancel, ws_tuple);
            auto [ec, n] = co_await ws_.next_layer().async_flush(std::move(token));
            co_return !ec;
        }
        // A close frame's reason: at most 123 bytes, and valid UTF-8 still.
        reason.resize(text::truncate_utf8(reason, 123).size());
        const bws::close_reason why(static_cast<bws::close_code>(code), beast::string_view(reason));
        auto token = asio::bind_cancellation_slot(cancel, ws_tuple);
        auto [ec] = co_await ws_.async_close(why, std::move(token));
        co_return !ec;
    }

    void shut() override {
        error_code ec;
        beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    }

private:
    asio::any_io_executor executor_;
    bws::stream<QueuedSocket> ws_;
    beast::flat_buffer buffer_;
    std::function<void(WsControl)> control_;
};

// Beast answers the handshake from its own request type; the checks with our texts have passed.
bhttp::request<bhttp::empty_body> to_beast_request(const Request& req) {
    bhttp::request<bhttp::empty_body> out;
    out.method_string(req.method);
    out.target(req.target);
    out.version(11);
    for (const auto& h : req.headers) out.insert(h.name, h.value);
    return out;
}

// On the connection's strand from the handshake on.
asio::awaitable<void> switch_and_run(std::shared_ptr<BeastWebSocket> ws, bhttp::request<bhttp::empty_body> handshake,
                                     std::vector<Header> extra, UpgradeHandler upgrade) {
    if (!co_await ws->accept(std::move(handshake), std::move(extra))) co_return;
    if (!upgrade) co_return;
    // Named (HACKING.md, coroutine rule 1).
    std::shared_ptr<WebSocket> plain = std::move(ws);
    auto session = upgrade(std::move(plain));
    co_await std::move(session);
}

}  // namespace

asio::awaitable<bool> WebSocket::write_texts(std::vector<std::string> texts, asio::cancellation_slot cancel) {
    for (auto& text : texts) {
        auto writing = write_text(std::move(text), cancel);
        const bool written = co_await std::move(writing);
        if (!written) co_return false;
    }
    co_return true;
}

asio::awaitable<void> serve_websocket(tcp::socket socket, const Request& req, const Response& res) {
    // A write is done once the kernel holds its bytes. Without a bound on what it holds unsent, it
    // grows the send buffer to megabytes and then signals room only after a third of that has
    // drained, so a client that reads steadily but slowly takes nothing for seconds as seen from
    // here, like one that has stopped. With the bound, writes complete at the client's own pace.
    constexpr int kUnsentBytes = 128 * 1024;
    // A kernel without the option writes as before.
    (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentBytes, sizeof kUnsentBytes);
    auto strand = socket.get_executor();
    auto ws = std::make_shared<BeastWebSocket>(std::move(socket));
    auto run = switch_and_run(std::move(ws), to_beast_request(req), res.headers, res.upgrade);
    co_await asio::co_spawn(strand, std::move(run), asio::use_awaitable);
}

}  // namespace tavik::http
