#include "tavik/seed/rest_client.hpp"

#include <fmt/format.h>

#include "tavik/http/message.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/log/log.hpp"
#include "tavik/redact/redact.hpp"
#include "tavik/text/debug_quote.hpp"
#include "tavik/text/http_status.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::seed {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kHttpTarget = "tavik::http";
constexpr std::string_view kOutbound = "seed-rest";

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

void append_hex(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
}

// The content type as text when it is printable ASCII (tab and space allowed).
std::optional<std::string_view> printable_content_type(std::optional<std::string_view> v) {
    if (!v) return std::nullopt;
    for (unsigned char c : *v)
        if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return std::nullopt;
    return v;
}

std::optional<std::string_view> header_of(const std::vector<net::HttpHeader>& headers, std::string_view name) {
    for (const auto& h : headers)
        if (http::iequals(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

void log_outbound_request(const net::HttpRequest& req) {
    if (!log::enabled(log::Level::Debug, kHttpTarget)) return;
    std::vector<redact::Header> hs;
    hs.reserve(req.headers.size());
    for (const auto& h : req.headers) hs.push_back({h.name, h.value});
    std::string body = req.body ? redact::redact_body(*req.body, printable_content_type(header_of(req.headers, "content-type")))
                                : std::string("<no body>");
    TLOG_DEBUG(kHttpTarget, "outbound request", {"outbound", kOutbound}, {"method", req.method}, {"url", req.url},
               {"headers", redact::format_headers(hs)}, {"body", body});
}

void log_outbound_response(std::string_view method, std::string_view url, const net::HttpResponse& resp) {
    if (!log::enabled(log::Level::Debug, kHttpTarget)) return;
    TLOG_DEBUG(kHttpTarget, "outbound response", {"outbound", kOutbound}, {"method", method}, {"url", url},
               {"status", text::status_text(resp.status)},
               {"body", redact::redact_body(resp.body, printable_content_type(resp.header("content-type")))});
}

}  // namespace

std::string form_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (is_unreserved(c) || c == '*' || c == '-' || c == '.' || c == '_') out += static_cast<char>(c);
        else if (c == ' ') out += '+';
        else append_hex(out, c);
    }
    return out;
}

std::string append_query(std::string url, const QueryPairs& pairs) {
    if (pairs.empty()) return url;
    std::string query;
    for (const auto& [k, v] : pairs) {
        if (!query.empty()) query += '&';
        query += form_encode(k);
        query += '=';
        query += form_encode(v);
    }
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += query;
    return url;
}

std::string encode_path_segment(std::string_view id) {
    std::string out;
    for (unsigned char c : id) {
        if (is_unreserved(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
        else append_hex(out, c);
    }
    return out;
}

std::string join_url(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string url(base);
    if (path.empty() || path.front() != '/') url += '/';
    url += path;
    return url;
}

std::string SeedRestError::display() const {
    return fmt::format("seed API error: status={} code={} msg={} ({})",
                       status ? fmt::format("Some({})", *status) : std::string("None"), text::debug_option(code),
                       text::debug_option(msg), detail);
}

SeedRestClient::SeedRestClient(std::string base_url, std::string token, std::shared_ptr<const DeviceContext> device,
                               net::HttpClient http)
    : base_url_(std::move(base_url)), token_(std::move(token)), device_(std::move(device)), http_(std::move(http)) {}

net::HttpClient SeedRestClient::make_http_client(const asio::any_io_executor& ex, const config::SeedConfig& cfg) {
    net::ClientOptions o;
    o.connect_timeout = std::chrono::seconds(cfg.connect_timeout_secs);
    o.request_timeout = std::chrono::seconds(cfg.request_timeout_secs);
    return net::HttpClient::create(ex, o);
}

net::HttpRequest SeedRestClient::request(std::string_view method, std::string_view path) const {
    net::HttpRequest req;
    req.method = std::string(method);
    req.url = join_url(base_url_, path);
    req.headers.push_back({"Authorization", "Bearer " + token_});
    req.headers.push_back({"Language", std::string(i18n::current_ui_locale())});
    req.headers.push_back({"App", "kelm"});
    if (device_) device_->apply_headers(req.headers);
    return req;
}

net::HttpRequest SeedRestClient::with_json(net::HttpRequest req, std::string body) {
    if (!header_of(req.headers, "content-type")) req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(body);
    return req;
}

SeedRestError SeedRestClient::invalid_envelope(std::string_view body, std::string_view error) {
    return SeedRestError{{}, {}, {}, fmt::format("seed REST: invalid Resp<T>: {}: {}", body, error)};
}

asio::awaitable<SeedResult<RawReply>> SeedRestClient::send_raw(net::HttpRequest req) const {
    // A request that cannot be sent as built (a header value with a line break) is logged
    // without its contents and fails as a transport failure.
    bool sendable = true;
    for (const auto& h : req.headers)
        if (net::check_header(h)) sendable = false;
    std::string method = sendable ? req.method : std::string("GET");
    std::string url = sendable ? req.url : std::string("<unknown>");
    if (sendable) log_outbound_request(req);
    else TLOG_DEBUG(kHttpTarget, "outbound request (builder not cloneable; body omitted)", {"outbound", kOutbound});

    auto sent = co_await http_.send(std::move(req));
    if (!sent) {
        const Error& e = sent.error();
        if (e.message() == net::kBodyReadContext)
            co_return std::unexpected(SeedRestError{{}, {}, {}, "seed REST: failed to read body: " + e.root()});
        co_return std::unexpected(SeedRestError{{}, {}, {}, "seed REST request failed: " + e.message()});
    }
    net::HttpResponse& resp = *sent;
    resp.body = text::decode_utf8_lossy(resp.body);
    log_outbound_response(method, url, resp);

    if (resp.status < 200 || resp.status > 299) {
        SeedRestError err;
        err.status = static_cast<std::uint16_t>(resp.status);
        if (auto env = json::read_detailed<records::Resp<json::Value>>(resp.body)) {
            err.code = env->error_code;
            err.msg = env->error_message;
        }
        err.detail = std::move(resp.body);
        co_return std::unexpected(std::move(err));
    }
    co_return RawReply{static_cast<std::uint16_t>(resp.status), std::move(resp.body)};
}

}  // namespace tavik::seed
