/*
 * Renders requests and replies as DEBUG events, doing that work only when the level is enabled for
 * the target. The sendable check guards both the request event and outbound_target, so a request
 * the client would refuse has its contents kept out of either. Bodies go through redact_body
 * together with a content type that has first been checked to be printable.
 */
#include "tavik/net/outbound_log.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "tavik/log/log.hpp"
#include "tavik/text/headers.hpp"
#include "tavik/text/http_status.hpp"

namespace tavik::net {

namespace {

constexpr std::string_view kHttpTarget = "tavik::http";

// A content type is only looked at as text when it is printable ASCII (tab and space allowed);
// anything else counts as none.
std::optional<std::string_view> printable_content_type(std::optional<std::string_view> v) {
    if (!v) return std::nullopt;
    // A single byte outside the range discards the whole value, not just that byte.
    for (unsigned char c : *v)
        if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return std::nullopt;
    return v;
}

}  // namespace

bool is_sendable(const HttpRequest& request) {
    // Only the headers decide; the URL and the body are not looked at.
    for (const auto& h : request.headers)
        if (check_header(h)) return false;
    return true;
}

OutboundTarget outbound_target(const HttpRequest& request) {
    if (!is_sendable(request)) return {"GET", "<unknown>"};
    // Holds copies, so the result stays valid once the request has been moved into the client.
    return {request.method, request.url};
}

void log_outbound_request(std::string_view label, const HttpRequest& request, const redact::RedactOptions& options) {
    // Returns before the headers are copied and the body is redacted, so a disabled log costs only
    // this check.
    if (!log::enabled(log::Level::Debug, kHttpTarget)) return;
    if (!is_sendable(request)) {
        TLOG_DEBUG(kHttpTarget, "outbound request (builder not cloneable; body omitted)", {"outbound", label});
        return;
    }
    std::vector<redact::Header> hs;
    hs.reserve(request.headers.size());
    for (const auto& h : request.headers) hs.push_back({h.name, h.value});
    std::string body;
    // A body that is present but empty still goes to redact_body; "<no body>" means neither field
    // is set. A 5000-byte upload shows as "<binary 5000 bytes>".
    if (request.body)
        body = redact::redact_body(*request.body,
                                   printable_content_type(text::find_header(request.headers, "content-type")), options);
    else if (request.upload)  // read during the transfer: shown by its size, as a binary body is
        body = request.upload->size() == 0 ? std::string("<empty>")
                                           : fmt::format("<binary {} bytes>", request.upload->size());
    else
        body = "<no body>";
    TLOG_DEBUG(kHttpTarget, "outbound request", {"outbound", label}, {"method", request.method}, {"url", request.url},
               {"headers", redact::format_headers(hs)}, {"body", body});
}

void log_outbound_response(std::string_view label, std::string_view method, std::string_view url,
                           const HttpResponse& response, const redact::RedactOptions& options) {
    if (!log::enabled(log::Level::Debug, kHttpTarget)) return;
    TLOG_DEBUG(
        kHttpTarget, "outbound response", {"outbound", label}, {"method", method}, {"url", url},
        {"status", text::status_text(response.status)},
        {"body", redact::redact_body(response.body, printable_content_type(response.header("content-type")), options)});
}

}  // namespace tavik::net
