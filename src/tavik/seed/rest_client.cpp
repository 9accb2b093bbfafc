/*
 * Builds REST requests, sends them and sorts the outcome into a raw 2xx body or a SeedRestError. A
 * request starts in request, may gain a query or a JSON body, and is consumed by send_raw; the
 * templates in the header then decode the body. Client state is only read after construction, so
 * the const methods keep nothing between calls. Transport failures leave the error's status empty,
 * while replies outside 200-299 fill it.
 */
#include "tavik/seed/rest_client.hpp"

#include <fmt/format.h>

#include "tavik/i18n/localize.hpp"
#include "tavik/log/log.hpp"
#include "tavik/net/outbound_log.hpp"
#include "tavik/redact/redact.hpp"
#include "tavik/text/ascii.hpp"
#include "tavik/text/body_quote.hpp"
#include "tavik/text/debug_quote.hpp"
#include "tavik/text/form_encode.hpp"
#include "tavik/text/headers.hpp"
#include "tavik/text/http_status.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::seed {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kOutbound = "seed-rest";

// Covers ASCII letters and digits only; encode_path_segment adds the four permitted marks itself.
bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// c is unsigned so that both halves index 0 to 15: '/' is 0x2F and becomes "%2F".
void append_hex(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
}

}  // namespace

std::string append_query(std::string url, const QueryPairs& pairs) {
    if (pairs.empty()) return url;
    std::string query;
    for (const auto& [k, v] : pairs) {
        if (!query.empty()) query += '&';
        query += text::form_encode(k);
        query += '=';
        query += text::form_encode(v);
    }
    // A URL that already has a query is extended: "/x?a=1" with the pair b, 2 becomes
    // "/x?a=1&b=2".
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += query;
    return url;
}

// Works byte by byte, so a UTF-8 character becomes several escapes. "a/b" turns into "a%2Fb",
// which keeps an id from adding a path segment.
std::string encode_path_segment(std::string_view id) {
    std::string out;
    for (unsigned char c : id) {
        if (is_unreserved(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out += static_cast<char>(c);
        else
            append_hex(out, c);
    }
    return out;
}

// "base//" with "x" gives "base/x". An empty path leaves one '/' at the end.
std::string join_url(std::string_view base, std::string_view path) {
    std::string url(text::trim_end(base, "/"));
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
    // Without a device description the request goes out with just the three headers above.
    if (device_) device_->apply_headers(req.headers);
    return req;
}

net::HttpRequest SeedRestClient::with_json(net::HttpRequest req, std::string body) {
    // A type the caller has already set is kept, so the request does not end up with two.
    if (!text::find_header(req.headers, "content-type")) req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(body);
    return req;
}

// Used by decode for a 2xx body that does not parse. The status stays empty because that field is
// kept for replies outside 200-299.
SeedRestError SeedRestClient::invalid_envelope(std::string_view body, std::string_view error) {
    // Error texts reach clients and the logs: the body is quoted with its secrets masked.
    return SeedRestError{
        {},
        {},
        {},
        fmt::format("seed REST: invalid Resp<T>: {}: {}", text::quote_body(redact::redact_secrets(body)), error)};
}

asio::awaitable<SeedResult<RawReply>> SeedRestClient::send_raw(net::HttpRequest req) const {
    // A request that cannot be sent as built (a header value with a line break) is logged
    // without its contents and fails as a transport failure.
    net::OutboundTarget target = net::outbound_target(req);
    net::log_outbound_request(kOutbound, req);

    auto sent = co_await http_.send(std::move(req));
    if (!sent) {
        const Error& e = sent.error();
        // A failure while reading the body is told apart by its context message, and its root
        // cause is reported in place of that context.
        if (e.message() == net::kBodyReadContext)
            co_return std::unexpected(SeedRestError{{}, {}, {}, "seed REST: failed to read body: " + e.root()});
        co_return std::unexpected(SeedRestError{{}, {}, {}, "seed REST request failed: " + e.message()});
    }
    net::HttpResponse& resp = *sent;
    // Done before logging and parsing, so both work on the same repaired text.
    resp.body = text::decode_utf8_lossy(resp.body);
    net::log_outbound_response(kOutbound, target.method, target.url, resp);

    if (resp.status < 200 || resp.status > 299) {
        SeedRestError err;
        err.status = static_cast<std::uint16_t>(resp.status);
        // Reading the envelope is optional here: a gateway's HTML page, for instance, leaves code
        // and msg empty, and the status and quoted body still describe the failure.
        if (auto env = json::read_detailed<records::Resp<json::Value>>(resp.body)) {
            err.code = env->error_code;
            if (env->error_message) err.msg = text::quote_body(*env->error_message);
        }
        err.detail = text::quote_body(redact::redact_secrets(resp.body));
        co_return std::unexpected(std::move(err));
    }
    co_return RawReply{static_cast<std::uint16_t>(resp.status), std::move(resp.body)};
}

}  // namespace tavik::seed
