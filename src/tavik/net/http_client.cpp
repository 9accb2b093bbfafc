#include "tavik/net/http_client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavik/async/blocking.hpp"
#include "tavik/async/loops.hpp"
#include "tavik/async/resume_here.hpp"
#include "tavik/net/curl_api.hpp"
#include "tavik/text/ascii.hpp"
#include "tavik/text/headers.hpp"

namespace tavik::net {

namespace asio = boost::asio;
using boost::system::error_code;
using Wakeup = asio::experimental::concurrent_channel<void(error_code)>;

namespace {

// A stream holds at most about this much unread body before the transfer is paused, and goes
// on once its reader has taken it down to half of that: a transfer that resumed at the first
// piece taken would pause again at once, a round through the loop for every piece.
constexpr std::size_t kStreamHighWater = 1 << 20;
constexpr std::size_t kStreamLowWater = kStreamHighWater / 2;
// A stream's body waits in pieces of at most this size (unless curl hands a bigger one). Pieces
// are filled in place and handed on whole, so no byte is moved twice and no buffer grows by
// reallocation; at this size their memory is reused rather than mapped afresh each time.
constexpr std::size_t kStreamPiece = 64 * 1024;
// Emptied pieces a stream keeps for reuse.
constexpr std::size_t kStreamSpares = 2;

// Header lines come with their line end.
std::string_view trim_header_part(std::string_view s) {
    return text::trim_end(text::trim_start(s, text::kOws), " \t\r\n");
}

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    return text::find_header(headers, name);
}
std::optional<std::string_view> HttpStream::header(std::string_view name) const {
    return text::find_header(headers(), name);
}

std::optional<std::string> check_header(const HttpHeader& h) {
    if (h.name.empty()) return std::string("empty header name");
    for (char c : h.name)
        if (!text::is_token_char(c)) return "invalid header name `" + h.name + "`";
    for (unsigned char c : h.value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return "invalid header value of `" + h.name + "`";
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// One transfer: its easy handle and what has arrived so far. Curl's callbacks run on the
// engine's strand; the awaiting coroutine reads under `mu` and is woken through `wake`.

struct Transfer {
    std::shared_ptr<HttpClient::Engine> engine;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    std::string request_body;
    std::shared_ptr<UploadSource> upload;
    char errbuf[CURL_ERROR_SIZE] = {};
    bool streaming = false;
    bool follows_redirects = false;
    std::size_t max_body = 0;  // 0: no limit
    bool in_multi = false;     // strand only

    std::mutex mu;
    int status = 0;
    int line_status = 0;
    std::vector<HttpHeader> headers;
    bool location_seen = false;  // in the reply now arriving
    bool head_done = false;
    std::string body;                // `send`: the whole body
    std::deque<std::string> pieces;  // streams: the unread body, oldest first
    std::size_t unread = 0;          // streams: bytes in `pieces`
    std::vector<std::string> spare;  // streams: emptied pieces handed back, for reuse
    bool truncated = false;
    bool paused = false;
    bool done = false;
    // Whether a request of this transfer has gone out, and whether a reply to it has begun.
    bool request_sent = false;
    bool reply_begun = false;
    bool resend_refused = false;  // curl's own second sending of it was stopped
    std::optional<std::string> failure;
    std::unique_ptr<Wakeup> wake;

    ~Transfer() {
        if (easy) curl::easy_cleanup(easy);
        if (header_list) curl::slist_free_all(header_list);
    }
    void signal() { wake->try_send(error_code{}); }
};

struct HttpClient::Engine : std::enable_shared_from_this<HttpClient::Engine> {
    struct Sock {
        asio::posix::stream_descriptor d;
        curl_socket_t fd;
        bool owned;  // opened by us (closed by us), or one of curl's own (released on removal)
        int want = 0;
        bool reading = false, writing = false, closed = false;
        Sock(const asio::any_io_executor& ex, curl_socket_t f, bool own) : d(ex, f), fd(f), owned(own) {}
    };

    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    std::unordered_map<curl_socket_t, std::shared_ptr<Sock>> sockets;
    std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active;
    CURLM* multi = nullptr;

    // Why libcurl is not there to use, when it is not; every transfer then fails with it.
    std::optional<Error> unusable;
    std::once_flag set_up;
    std::atomic<bool> tried{false};  // ready() has run (and `unusable` says how it went)

    // Nothing of curl yet: a daemon holds clients from its start, and one that never leaves the
    // machine should never load the library. The first transfer sets the engine up.
    explicit Engine(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), timer(strand) {}

    // Loads libcurl and makes the multi handle, once; every transfer asks first. The strand's
    // handlers, which alone touch `multi` afterwards, are posted only after this has returned.
    Result<void> ready() {
        std::call_once(set_up, [this] {
            if (auto loaded = curl::load(); !loaded) {
                unusable = std::move(loaded.error());
                return;
            }
            multi = curl::multi_init();
            if (!multi) {
                unusable = Error("failed to create the HTTP connection pool");
                return;
            }
            curl::multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
            curl::multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
            curl::multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
            curl::multi_setopt(multi, CURLMOPT_TIMERDATA, this);
        });
        tried.store(true);
        if (unusable) return std::unexpected(*unusable);
        return {};
    }
    ~Engine() {
        // Nothing is in flight: every transfer holds the engine. Cleaning up closes the pooled
        // connections through on_close.
        if (multi) curl::multi_cleanup(multi);
        for (auto& [fd, s] : sockets) drop(*s);
    }

    void drop(Sock& s) {
        s.closed = true;
        error_code ec;
        if (s.owned) {
            s.d.close(ec);
        } else {
            (void)s.d.release();
        }
    }

    // --- curl callbacks (all run inside curl calls made on the strand) -----------------------

    static curl_socket_t on_open(void* clientp, curlsocktype, curl_sockaddr* addr) {
        auto* e = static_cast<Engine*>(clientp);
        int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
        if (fd < 0) return CURL_SOCKET_BAD;
        if (auto it = e->sockets.find(fd); it != e->sockets.end()) {
            e->drop(*it->second);  // a stale entry of a number the system reused
            e->sockets.erase(it);
        }
        e->sockets.emplace(fd, std::make_shared<Sock>(e->strand.get_inner_executor(), fd, true));
        return fd;
    }

    static int on_close(void* clientp, curl_socket_t fd) {
        auto* e = static_cast<Engine*>(clientp);
        auto it = e->sockets.find(fd);
        if (it == e->sockets.end()) return ::close(fd);
        e->drop(*it->second);
        e->sockets.erase(it);
        return 0;
    }

    static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
        auto* e = static_cast<Engine*>(userp);
        auto it = e->sockets.find(fd);
        if (what == CURL_POLL_REMOVE) {
            if (it != e->sockets.end()) {
                it->second->want = 0;
                if (!it->second->owned) {
                    e->drop(*it->second);
                    e->sockets.erase(it);
                }
            }
            return 0;
        }
        if (it == e->sockets.end())  // one of curl's internal descriptors (resolver wake-up)
            it = e->sockets.emplace(fd, std::make_shared<Sock>(e->strand.get_inner_executor(), fd, false)).first;
        auto s = it->second;
        s->want = what;
        if ((what & CURL_POLL_IN) && !s->reading) e->arm(s, true);
        if ((what & CURL_POLL_OUT) && !s->writing) e->arm(s, false);
        return 0;
    }

    static int on_timer(CURLM*, long timeout_ms, void* userp) {
        auto* e = static_cast<Engine*>(userp);
        if (timeout_ms < 0) {
            e->timer.cancel();
            return 0;
        }
        if (timeout_ms == 0) {
            // "At once" (a transfer just added, or curl has more to do): queued behind the
            // current step on the strand, on this thread, rather than a round through the
            // timer queue and the reactor, which costs a wake-up of another thread.
            e->timer.cancel();
            asio::defer(e->strand, [w = e->weak_from_this()] {
                if (auto self = w.lock()) self->action(CURL_SOCKET_TIMEOUT, 0);
            });
            return 0;
        }
        e->timer.expires_after(std::chrono::milliseconds(timeout_ms));
        e->timer.async_wait([w = e->weak_from_this()](error_code ec) {
            if (ec) return;
            if (auto self = w.lock()) self->action(CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* userp) {
        auto* t = static_cast<Transfer*>(userp);
        std::string_view line(data, size * n);
        std::lock_guard lock(t->mu);
        if (line.starts_with("HTTP/")) {
            t->reply_begun = true;
            // A new status line: an interim (1xx) reply's headers are forgotten.
            t->headers.clear();
            t->location_seen = false;
            std::size_t sp = line.find(' ');
            t->line_status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
        } else if (trim_header_part(line).empty()) {
            // A redirect that is being followed is one more interim reply: curl goes on to its
            // target (or fails the transfer when too many were followed).
            const bool followed = t->follows_redirects && t->line_status >= 300 && t->line_status < 400 &&
                                  t->location_seen;
            if (t->line_status >= 200 && !t->head_done && !followed) {
                t->status = t->line_status;
                t->head_done = true;
                t->signal();
            }
        } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            t->headers.push_back({std::string(trim_header_part(line.substr(0, colon))),
                                  std::string(trim_header_part(line.substr(colon + 1)))});
            if (text::iequals(t->headers.back().name, "location")) t->location_seen = true;
        }
        return size * n;
    }

    // Runs before each request of the transfer goes out. Curl sends a request again by itself,
    // on a new connection, when the kept-alive one it used died before any reply (and after a
    // refused HTTP/2 stream): a POST would then reach its peer twice, and a failure the caller
    // should see would be hidden. So a request that follows one without a reply is stopped;
    // one that follows a redirect's reply goes out.
    static int on_prereq(void* userp, char*, char*, int, int) {
        auto* t = static_cast<Transfer*>(userp);
        std::lock_guard lock(t->mu);
        if (t->request_sent && !t->reply_begun) {
            t->resend_refused = true;
            return CURL_PREREQFUNC_ABORT;
        }
        t->request_sent = true;
        t->reply_begun = false;
        return CURL_PREREQFUNC_OK;
    }

    static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* userp) {
        auto* t = static_cast<Transfer*>(userp);
        std::lock_guard lock(t->mu);
        if (t->streaming && t->unread >= kStreamHighWater) {
            t->paused = true;  // curl hands these bytes again once the reader has caught up
            return CURL_WRITEFUNC_PAUSE;
        }
        if (!t->head_done) {
            t->status = t->line_status;
            t->head_done = true;
        }
        const std::size_t len = size * n;
        if (t->streaming) {
            if (t->pieces.empty() || t->pieces.back().size() + len > kStreamPiece) {
                if (!t->spare.empty() && t->spare.back().capacity() >= len) {
                    t->pieces.push_back(std::move(t->spare.back()));
                    t->spare.pop_back();
                } else {
                    t->pieces.emplace_back().reserve(std::max(kStreamPiece, len));
                }
            }
            t->pieces.back().append(data, len);
            t->unread += len;
            t->signal();
            return len;
        }
        if (t->max_body > 0 && t->body.size() + len > t->max_body) {
            t->body.append(data, t->max_body - t->body.size());
            t->truncated = true;
            return 0;  // ends the transfer; `action` takes that as the end of the reply
        }
        t->body.append(data, len);
        return len;
    }

    static std::size_t on_read(char* out, std::size_t size, std::size_t n, void* userp) {
        auto* t = static_cast<Transfer*>(userp);
        const UploadSource::Piece piece = t->upload->read(out, size * n);
        if (piece.failed) return CURL_READFUNC_ABORT;
        if (piece.pause) return CURL_READFUNC_PAUSE;
        return piece.n;
    }

    // --- driving -----------------------------------------------------------------------------

    void arm(const std::shared_ptr<Sock>& s, bool read) {
        (read ? s->reading : s->writing) = true;
        auto handler = [w = weak_from_this(), s, read](error_code ec) {
            (read ? s->reading : s->writing) = false;
            auto self = w.lock();
            if (!self || s->closed) return;
            int flag = read ? CURL_POLL_IN : CURL_POLL_OUT;
            if (!ec && (s->want & flag)) self->action(s->fd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
            if (!s->closed && (s->want & flag) && !(read ? s->reading : s->writing)) self->arm(s, read);
        };
        s->d.async_wait(read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
                        asio::bind_executor(strand, std::move(handler)));
    }

    void action(curl_socket_t fd, int events) {
        int running = 0;
        curl::multi_socket_action(multi, fd, events, &running);
        int left = 0;
        while (CURLMsg* msg = curl::multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            Transfer* raw = nullptr;
            curl::easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
            CURLcode code = msg->data.result;
            bool cut, unanswered;
            {
                std::lock_guard lock(raw->mu);
                cut = raw->truncated;
                // Curl went to send the request again after it got no reply: stopped by on_prereq,
                // or before that by a body that cannot be rewound (an upload source).
                unanswered = raw->resend_refused ||
                             (code == CURLE_SEND_FAIL_REWIND && raw->request_sent && !raw->reply_begun);
            }
            if (code == CURLE_WRITE_ERROR && cut) code = CURLE_OK;
            std::optional<std::string> failure;
            if (unanswered)
                failure = "Empty reply from server";  // what the same silence gives on a new connection
            else if (code != CURLE_OK)
                failure = raw->errbuf[0] ? raw->errbuf : curl::easy_strerror(code);
            finish(raw, std::move(failure));
        }
    }

    void finish(Transfer* t, std::optional<std::string> failure) {
        auto it = active.find(t);
        if (it == active.end()) return;
        auto keep = std::move(it->second);
        active.erase(it);
        curl::multi_remove_handle(multi, t->easy);
        t->in_multi = false;
        std::lock_guard lock(t->mu);
        if (!t->done) {
            t->done = true;
            t->failure = std::move(failure);
            t->signal();
        }
    }

    // Deferred: the caller is about to wait for the transfer, so the thread it runs on takes the
    // transfer up once the caller has suspended, rather than waking another thread for it.
    void start(std::shared_ptr<Transfer> t) {
        asio::defer(strand, [self = shared_from_this(), t = std::move(t)]() mutable {
            CURLMcode rc = curl::multi_add_handle(self->multi, t->easy);
            if (rc != CURLM_OK) {
                std::lock_guard lock(t->mu);
                t->done = true;
                t->failure = curl::multi_strerror(rc);
                t->signal();
                return;
            }
            t->in_multi = true;
            self->active.emplace(t.get(), t);
        });
    }

    void cancel(const std::shared_ptr<Transfer>& t) {
        asio::post(strand, [self = shared_from_this(), t] { self->finish(t.get(), std::string("request cancelled")); });
    }

    void resume(const std::shared_ptr<Transfer>& t) {
        asio::post(strand, [t] {
            if (t->in_multi) curl::easy_pause(t->easy, CURLPAUSE_CONT);
        });
    }
};

namespace {

// Closes the transfer when the awaiting side lets go before it has finished.
struct TransferGuard {
    std::shared_ptr<Transfer> t;
    ~TransferGuard() {
        if (!t) return;
        bool done;
        {
            std::lock_guard lock(t->mu);
            done = t->done;
        }
        if (!done) t->engine->cancel(t);
    }
};

Result<std::shared_ptr<Transfer>> make_transfer(const std::shared_ptr<HttpClient::Engine>& engine,
                                                const ClientOptions& options, HttpRequest& req, bool streaming,
                                                const asio::any_io_executor& waiter) {
    if (!engine) return fail("HTTP client not initialised");
    if (auto set_up = engine->ready(); !set_up) return std::unexpected(std::move(set_up).error());
    auto t = std::make_shared<Transfer>();
    t->engine = engine;
    t->streaming = streaming;
    t->follows_redirects = req.max_redirects > 0;
    t->max_body = streaming ? 0 : req.max_body;
    t->wake = std::make_unique<Wakeup>(waiter, 1);
    t->easy = curl::easy_init();
    if (!t->easy) return fail("failed to create an HTTP transfer");

    bool has_content_type = false;
    bool has_accept = false;
    for (const auto& h : req.headers) {
        if (auto why = check_header(h)) return fail("builder error: " + *why);
        if (text::iequals(h.name, "content-type")) has_content_type = true;
        if (text::iequals(h.name, "accept")) has_accept = true;
        // "Name;" is curl's way of sending a header with an empty value.
        std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        t->header_list = curl::slist_append(t->header_list, line.c_str());
    }
    if (req.body && req.upload) return fail("builder error: a request has one body");
    std::string method = req.method;
    for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Curl would add a form type to every body, the empty one of a bodyless POST included.
    // Nor does a request carry curl's "Accept: */*": the peers get the headers we name, no more.
    if (!has_accept) t->header_list = curl::slist_append(t->header_list, "Accept:");
    if (req.body || req.upload || method == "POST") {
        t->header_list = curl::slist_append(t->header_list, "Expect:");
        if (!has_content_type) t->header_list = curl::slist_append(t->header_list, "Content-Type:");
    }

    CURL* e = t->easy;
    curl::easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl::easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl::easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl::easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl::easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    if (req.path_as_is) curl::easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    if (req.max_redirects > 0) {
        curl::easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl::easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
        curl::easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    } else {
        curl::easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    }
    curl::easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl::easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl::easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (req.ca == CaStore::Environment) {
        if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl::easy_setopt(e, CURLOPT_CAINFO, ca);
        if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl::easy_setopt(e, CURLOPT_CAPATH, dir);
    }
    if (options.no_proxy) curl::easy_setopt(e, CURLOPT_NOPROXY, "*");
    if (options.connect_timeout.count() > 0)
        curl::easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    if (req.total_timeout.count() > 0)
        curl::easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.total_timeout.count()));
    else if (!streaming && options.request_timeout.count() > 0)
        curl::easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
    curl::easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &HttpClient::Engine::on_open);
    curl::easy_setopt(e, CURLOPT_OPENSOCKETDATA, engine.get());
    curl::easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &HttpClient::Engine::on_close);
    curl::easy_setopt(e, CURLOPT_CLOSESOCKETDATA, engine.get());
    // Each request leaves once (see on_prereq); a library too old for that check reuses no
    // connection instead, since only a reused one is sent to again.
    if (curl::easy_setopt(e, CURLOPT_PREREQFUNCTION, &HttpClient::Engine::on_prereq) != CURLE_OK ||
        curl::easy_setopt(e, CURLOPT_PREREQDATA, t.get()) != CURLE_OK) {
        curl::easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        curl::easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }
    curl::easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpClient::Engine::on_header);
    curl::easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    // A stream's reads as large as one of its pieces: a fast peer's body then costs a read, a
    // wake-up of the reader and a write onwards per piece rather than per 16 KiB.
    if (streaming) curl::easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kStreamPiece));
    curl::easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpClient::Engine::on_write);
    curl::easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl::easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

    if (req.upload) {
        // A known length: curl sends Content-Length and asks the source for the bytes.
        t->upload = std::move(req.upload);
        const auto length = static_cast<curl_off_t>(t->upload->size());
        curl::easy_setopt(e, CURLOPT_READFUNCTION, &HttpClient::Engine::on_read);
        curl::easy_setopt(e, CURLOPT_READDATA, t.get());
        if (method == "POST") {
            curl::easy_setopt(e, CURLOPT_POST, 1L);
            curl::easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, length);
        } else {
            curl::easy_setopt(e, CURLOPT_UPLOAD, 1L);
            curl::easy_setopt(e, CURLOPT_INFILESIZE_LARGE, length);
            if (method != "PUT") curl::easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        std::weak_ptr<Transfer> weak = t;
        t->upload->begin([weak] {
            if (auto live = weak.lock()) live->engine->resume(live);
        });
    } else if (req.body) {
        t->request_body = std::move(*req.body);
        curl::easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
        curl::easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
        if (method != "POST") curl::easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
        curl::easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl::easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
        curl::easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl::easy_setopt(e, CURLOPT_POSTFIELDS, "");
    } else {
        curl::easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    return t;
}

// Waits until `ready` holds (checked under the transfer's lock); false when the wait itself
// was cancelled (the caller's guard then closes the transfer).
// The waiter resumes on the thread of the curl step that woke it, once that step is done.
template <class F>
asio::awaitable<bool> wait_until(Transfer& t, F ready) {
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
        {
            std::lock_guard lock(t.mu);
            if (ready()) co_return true;
        }
        auto [ec] = co_await t.wake->async_receive(async::resume_here_token(ex));
        if (ec) co_return false;
    }
}

class CurlStream final : public HttpStream {
public:
    explicit CurlStream(std::shared_ptr<Transfer> t) : guard_{std::move(t)} {}
    int status() const override { return guard_.t->status; }
    const std::vector<HttpHeader>& headers() const override { return head_; }

    void take_head() {
        std::lock_guard lock(guard_.t->mu);
        head_ = guard_.t->headers;
    }

    asio::awaitable<Result<std::optional<std::string>>> next() override {
        Transfer& t = *guard_.t;
        if (!co_await wait_until(t, [&] { return !t.pieces.empty() || t.done; })) {
            cancel();
            co_return fail("request cancelled");
        }
        bool resume = false;
        std::optional<std::string> piece;
        std::optional<std::string> failure;
        {
            std::lock_guard lock(t.mu);
            if (!t.pieces.empty()) {
                piece = std::move(t.pieces.front());
                t.pieces.pop_front();
                t.unread -= piece->size();
                if (t.paused && t.unread <= kStreamLowWater) resume = std::exchange(t.paused, false);
            } else {
                failure = t.failure;
            }
        }
        if (resume) t.engine->resume(guard_.t);
        if (piece) co_return piece;
        if (failure) co_return fail(*failure);
        co_return std::optional<std::string>{};
    }

    void cancel() override {
        {
            std::lock_guard lock(guard_.t->mu);
            if (guard_.t->done) return;
        }
        guard_.t->engine->cancel(guard_.t);
    }

    void recycle(std::string piece) override {
        if (piece.capacity() < kStreamPiece) return;
        piece.clear();
        std::lock_guard lock(guard_.t->mu);
        if (guard_.t->spare.size() < kStreamSpares) guard_.t->spare.push_back(std::move(piece));
    }

private:
    TransferGuard guard_;
    std::vector<HttpHeader> head_;
};

}  // namespace

namespace {

class MemoryUpload final : public UploadSource {
public:
    explicit MemoryUpload(std::string bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t size() const override { return bytes_.size(); }
    void begin(std::function<void()>) override { pos_ = 0; }
    Piece read(char* out, std::size_t max) override {
        const std::size_t n = std::min(max, bytes_.size() - pos_);
        std::memcpy(out, bytes_.data() + pos_, n);
        pos_ += n;
        return {.n = n};
    }

private:
    std::string bytes_;
    std::size_t pos_ = 0;
};

}  // namespace

std::shared_ptr<UploadSource> memory_upload(std::string bytes) {
    return std::make_shared<MemoryUpload>(std::move(bytes));
}

asio::awaitable<Result<std::string>> HttpStream::read_all() {
    std::string all;
    for (;;) {
        auto piece = co_await next();
        if (!piece) co_return std::unexpected(std::move(piece).error());
        if (!*piece) co_return all;
        all += **piece;
    }
}

// The engines of a client, one per event loop that starts a transfer: made on the first transfer
// of each, so a loop that never leaves the machine has none.
struct HttpClient::Pools {
    explicit Pools(asio::any_io_executor ex) : home(std::move(ex)) {}

    std::shared_ptr<Engine> for_caller(const asio::any_io_executor& caller) {
        asio::io_context* loop = async::loop_of(caller);
        asio::execution_context* ctx = loop ? loop : &asio::query(home, asio::execution::context);
        std::lock_guard lock(mu);
        for (const auto& [owner, engine] : engines)
            if (owner == ctx) return engine;
        auto engine = loop ? std::make_shared<Engine>(loop->get_executor()) : std::make_shared<Engine>(home);
        engines.emplace_back(ctx, engine);
        return engine;
    }

    const asio::any_io_executor home;
    std::mutex mu;
    std::vector<std::pair<asio::execution_context*, std::shared_ptr<Engine>>> engines;  // a few
};

HttpClient HttpClient::create(const asio::any_io_executor& ex, ClientOptions options) {
    HttpClient c;
    c.pools_ = std::make_shared<Pools>(ex);
    c.options_ = options;
    return c;
}

namespace {

// The first transfer loads libcurl, some thirty libraries to map and relocate: on a worker, so
// that the loop goes on serving meanwhile. make_transfer then finds the engine set up. Once
// another client has loaded it, an engine's set-up is only its multi handle, made right there
// (a loop of its own then starts no worker for it).
asio::awaitable<void> set_up_off_the_loop(std::shared_ptr<HttpClient::Engine> engine) {
    if (!engine || engine->tried.load() || curl::loaded_already()) co_return;
    // Named, not a temporary inside the co_await (HACKING.md, coroutine rule 1).
    auto set_up = async::run_blocking<bool>([engine] { return engine->ready().has_value(); });
    (void)co_await std::move(set_up);  // make_transfer reads the outcome
}

// The coroutines take the request behind a pointer (HACKING.md, coroutine rule 3).
asio::awaitable<Result<HttpResponse>> send_impl(std::shared_ptr<HttpClient::Pools> pools, ClientOptions options_,
                                                std::shared_ptr<HttpRequest> req) {
    HttpRequest& request = *req;
    auto ex = co_await asio::this_coro::executor;
    auto engine = pools ? pools->for_caller(ex) : nullptr;
    co_await set_up_off_the_loop(engine);
    auto made = make_transfer(engine, options_, request, false, ex);
    if (!made) co_return std::unexpected(std::move(made).error());
    TransferGuard guard{std::move(*made)};
    Transfer& t = *guard.t;
    engine->start(guard.t);
    if (!co_await wait_until(t, [&] { return t.done; })) co_return fail("request cancelled");
    std::lock_guard lock(t.mu);
    if (t.failure) {
        Error e(*t.failure);
        if (t.head_done) e.context(std::string(kBodyReadContext));
        co_return std::unexpected(std::move(e));
    }
    HttpResponse resp;
    resp.status = t.status;
    resp.headers = std::move(t.headers);
    resp.body = std::move(t.body);
    resp.truncated = t.truncated;
    co_return resp;
}

asio::awaitable<Result<std::unique_ptr<HttpStream>>> open_impl(std::shared_ptr<HttpClient::Pools> pools,
                                                               ClientOptions options_,
                                                               std::shared_ptr<HttpRequest> req) {
    HttpRequest& request = *req;
    auto ex = co_await asio::this_coro::executor;
    auto engine = pools ? pools->for_caller(ex) : nullptr;
    co_await set_up_off_the_loop(engine);
    auto made = make_transfer(engine, options_, request, true, ex);
    if (!made) co_return std::unexpected(std::move(made).error());
    auto stream = std::make_unique<CurlStream>(*made);
    Transfer& t = **made;
    engine->start(*made);
    if (!co_await wait_until(t, [&] { return t.head_done || t.done; })) co_return fail("request cancelled");
    {
        std::lock_guard lock(t.mu);
        if (!t.head_done && t.failure) co_return fail(*t.failure);
        if (!t.head_done) t.status = t.line_status;
    }
    stream->take_head();
    co_return std::unique_ptr<HttpStream>(std::move(stream));
}

}  // namespace

asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) const {
    return send_impl(pools_, options_, std::make_shared<HttpRequest>(std::move(request)));
}

asio::awaitable<Result<std::unique_ptr<HttpStream>>> HttpClient::open(HttpRequest request) const {
    return open_impl(pools_, options_, std::make_shared<HttpRequest>(std::move(request)));
}

}  // namespace tavik::net
