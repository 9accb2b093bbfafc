#pragma once
// The DEBUG trace of the daemon's calls to remote services (target "tavik::http"): one event
// for each request as it leaves and one for each reply, with secrets masked and bodies cut for
// the log. Every client passes its own label ("seed-rest", "lorva") in the field `outbound`.
//
//     net::log_outbound_request("lorva", req);
//     auto [method, url] = net::outbound_target(req);   // taken before the request is moved
//     ... send ...
//     net::log_outbound_response("lorva", method, url, reply);
//
// Neither call has an effect on the traffic, and neither can fail.

#include <string>
#include <string_view>

#include "tavik/net/http_client.hpp"
#include "tavik/redact/redact.hpp"

namespace tavik::net {

// False when the client would refuse the request as built (a header value with a control
// character): such a request is logged without its contents.
bool is_sendable(const HttpRequest& request);

// The method and URL that the reply's log names: the request's own, or GET "<unknown>" for a
// request that is not sendable.
struct OutboundTarget {
    std::string method;
    std::string url;
};
OutboundTarget outbound_target(const HttpRequest& request);

// "outbound request" with outbound, method, url, headers (secret ones masked) and body
// (redacted and rendered by its content type; an upload source by its size, "<binary N bytes>" or
// "<empty>"; "<no body>" without one); for a request that is
// not sendable, "outbound request (builder not cloneable; body omitted)" with outbound alone.
void log_outbound_request(std::string_view label, const HttpRequest& request,
                          const redact::RedactOptions& options = {});

// "outbound response" with outbound, method, url, status ("200 OK") and body (redacted and
// rendered by the reply's content type). The reply's headers are not logged.
void log_outbound_response(std::string_view label, std::string_view method, std::string_view url,
                           const HttpResponse& response, const redact::RedactOptions& options = {});

}  // namespace tavik::net
