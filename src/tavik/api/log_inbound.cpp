#include "tavik/api/log_inbound.hpp"

#include <vector>

#include "tavik/api/common/extract.hpp"
#include "tavik/log/log.hpp"
#include "tavik/redact/redact.hpp"
#include "tavik/text/hex.hpp"
#include "tavik/text/http_status.hpp"

namespace tavik::api {

namespace {

constexpr std::string_view kTarget = "tavik::http";
constexpr std::string_view kInbound = "local-http";

// The content type as text only when it is printable ASCII (tab allowed).
std::optional<std::string_view> printable_content_type(std::optional<std::string_view> value) {
    if (!value) return std::nullopt;
    for (unsigned char c : *value)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    return value;
}

std::string render_headers(const std::vector<http::Header>& headers) {
    std::vector<redact::Header> views;
    views.reserve(headers.size());
    for (const auto& h : headers) views.push_back({h.name, h.value});
    return redact::format_headers(views);
}

// Whether the request announces a body at all.
bool has_body(const http::Request& req) {
    if (auto te = req.header("transfer-encoding"); te && !te->empty()) return true;
    if (auto cl = req.header("content-length")) return *cl != "0" && !cl->empty();
    return false;
}

std::optional<std::string> content_length(const http::Request& req) {
    if (auto cl = req.header("content-length")) return std::string(*cl);
    return std::nullopt;
}

// Whether a request path points into /api/auth/. Bodies sent there carry the e-mail code, which
// must stay masked also when the router refuses the path, so the path is read leniently: escapes
// decoded (malformed ones kept), ASCII case ignored, a scheme and authority skipped, empty and "."
// segments dropped and ".." going up. Masking a body too many costs nothing; one too few leaks.
bool under_auth_routes(std::string_view path) {
    std::string decoded;
    decoded.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        int hi = path[i] == '%' && i + 2 < path.size() ? text::hex_digit(path[i + 1]) : -1;
        int lo = hi >= 0 ? text::hex_digit(path[i + 2]) : -1;
        char c = path[i];
        if (lo >= 0) {
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        decoded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    std::string_view rest = decoded;
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos && rest.find('/') > scheme) {
        rest.remove_prefix(scheme + 3);
        auto slash = rest.find('/');
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    std::vector<std::string_view> segments;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            if (!segments.empty()) segments.pop_back();
            continue;
        }
        segments.push_back(seg);
    }
    return segments.size() >= 2 && segments[0] == "api" && segments[1] == "auth";
}

// Per-request record of what the logging layer has seen; shared with the body wrapper.
struct Exchange {
    std::string method;
    std::string uri;
    std::string headers;
    std::optional<std::string> content_type;
    bool auth_route = false;
    bool request_logged = false;
    bool request_failed = false;  // the body could not be received: no response event

    void log_request_body(std::string_view body) {
        redact::RedactOptions options;
        if (auth_route) options.secret_paths = redact::kAuthRequestSecrets;
        std::optional<std::string_view> ct;
        if (content_type) ct = *content_type;
        TLOG_DEBUG(kTarget, "inbound request", {"inbound", kInbound}, {"method", method}, {"uri", uri},
                   {"headers", headers}, {"body", redact::redact_body(body, ct, options)});
        request_logged = true;
    }
    void log_request_rendered(std::string body_text) {
        TLOG_DEBUG(kTarget, "inbound request", {"inbound", kInbound}, {"method", method}, {"uri", uri},
                   {"headers", headers}, {"body", body_text});
        request_logged = true;
    }
    void log_request_failure(std::string_view error) {
        TLOG_DEBUG(kTarget, "inbound: failed to read request body", {"inbound", kInbound}, {"method", method},
                   {"uri", uri}, {"error", error});
        request_logged = true;
    }
};

// The route's view of the body: the first read also logs it. A body that could not be received
// reaches the route as an empty body; one over the limit stays "too large" so the route answers 413.
class LoggedBody final : public http::BodySource {
public:
    LoggedBody(std::shared_ptr<http::BodySource> inner, std::shared_ptr<Exchange> ex)
        : inner_(std::move(inner)), ex_(std::move(ex)) {}

    boost::asio::awaitable<std::expected<std::string, http::BodyError>> read_all(std::size_t limit) override {
        if (!done_) {
            done_ = true;
            // (no co_await inside a conditional expression: HACKING.md, coroutine rule 2)
            if (inner_) {
                auto got = co_await inner_->read_all(limit);
                result_ = std::move(got);
            } else {
                result_ = std::string();
            }
            if (result_) {
                ex_->log_request_body(*result_);
            } else if (result_.error() == http::BodyError::TooLarge) {
                ex_->log_request_failure("length limit exceeded");
            } else {
                ex_->log_request_failure("error reading a body from connection");
                ex_->request_failed = true;
                result_ = std::string();
            }
        }
        if (result_ && result_->size() > limit) co_return std::unexpected(http::BodyError::TooLarge);
        co_return result_;
    }

    // Pieces are passed on as they come; the log shows only how many bytes the route took.
    boost::asio::awaitable<std::expected<std::optional<std::string>, http::BodyError>> read_some() override {
        if (!done_) {
            done_ = true;
            pieces_ = true;
        }
        if (!pieces_ || !inner_) co_return std::optional<std::string>{};
        auto got = co_await inner_->read_some();
        if (!got) {
            ex_->log_request_failure(got.error() == http::BodyError::TooLarge ? "length limit exceeded"
                                                                              : "error reading a body from connection");
            if (got.error() == http::BodyError::Io) ex_->request_failed = true;
            co_return got;
        }
        if (*got) {
            piece_bytes_ += (*got)->size();
        } else if (!ex_->request_logged) {
            ex_->log_request_rendered("<body read in pieces: " + std::to_string(piece_bytes_) + " bytes>");
        }
        co_return got;
    }

    bool done() const { return done_; }
    bool in_pieces() const { return pieces_; }
    std::size_t piece_bytes() const { return piece_bytes_; }

private:
    std::shared_ptr<http::BodySource> inner_;
    bool pieces_ = false;
    std::size_t piece_bytes_ = 0;
    std::shared_ptr<Exchange> ex_;
    bool done_ = false;
    std::expected<std::string, http::BodyError> result_ = std::string();
};

}  // namespace

boost::asio::awaitable<http::Response> log_inbound_http(http::Request& req, const http::Handler& next) {
    if (!log::enabled(log::Level::Debug, kTarget)) co_return co_await next(req);

    auto ex = std::make_shared<Exchange>();
    ex->method = req.method;
    ex->auth_route = under_auth_routes(req.path);
    // A secret passed in the query is masked by the names that mask it in a body.
    ex->uri = ex->auth_route ? redact::redact_target(req.target, redact::kAuthRequestSecrets)
                             : redact::redact_target(req.target);
    ex->headers = render_headers(req.headers);
    if (auto ct = printable_content_type(req.header("content-type"))) ex->content_type = std::string(*ct);

    const bool body_announced = has_body(req);
    std::optional<std::string_view> req_ct;
    if (ex->content_type) req_ct = *ex->content_type;
    std::shared_ptr<LoggedBody> logged;
    if (!body_announced) {
        ex->log_request_body("");
    } else if (redact::is_streaming_or_binary(req_ct)) {
        // Uploads and streams are never held in memory for the log; their size is all it shows.
        auto cl = content_length(req);
        ex->log_request_rendered(cl ? "<binary " + *cl + " bytes>" : std::string("<binary body not buffered>"));
    } else {
        logged = std::make_shared<LoggedBody>(std::move(req.body_source), ex);
        req.body_source = logged;
    }

    http::Response res = co_await next(req);

    if (logged && !logged->done()) {
        // The route answered without its body (a refusal, a route that takes none): the body is
        // still collected, within the limit, so the exchange is logged whole.
        (void)co_await logged->read_all(kBodyLimit);
    }
    if (logged && logged->in_pieces() && !ex->request_logged)
        ex->log_request_rendered("<body read in pieces: " + std::to_string(logged->piece_bytes()) + " bytes>");
    if (ex->request_failed) co_return res;

    const std::string status = text::status_text(res.status);
    auto res_ct = printable_content_type(res.header("content-type"));
    if (res.stream || redact::is_streaming_or_binary(res_ct)) {
        TLOG_DEBUG(kTarget, "inbound response (body skipped: streaming/binary)", {"inbound", kInbound},
                   {"method", ex->method}, {"uri", ex->uri}, {"status", status},
                   {"content_type", res_ct ? *res_ct : std::string_view()});
        co_return res;
    }
    TLOG_DEBUG(kTarget, "inbound response", {"inbound", kInbound}, {"method", ex->method}, {"uri", ex->uri},
               {"status", status}, {"body", redact::redact_body(res.body, res_ct)});
    co_return res;
}

}  // namespace tavik::api
