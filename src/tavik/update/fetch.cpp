#include "tavik/update/fetch.hpp"

#include <string_view>

#include <boost/asio/this_coro.hpp>

#include "tavik/build_info.hpp"
#include "tavik/net/http_client.hpp"
#include "tavik/text/ascii.hpp"
#include "tavik/text/http_status.hpp"
#include "tavik/update/version.hpp"

namespace tavik::update {

namespace asio = boost::asio;

namespace {

// The answer is one short version text; a body this long is not one.
constexpr std::size_t kMaxBody = 4096;
constexpr int kMaxRedirects = 10;
constexpr std::string_view kFetchContext = "failed to fetch latest version";

// The refused body goes into an error message shown on a terminal: control characters are
// written as \u{1b} so that the site cannot drive the terminal through it.
std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            out += fmt::format("\\u{{{:x}}}", u);
        else
            out += c;
    }
    return out;
}

}  // namespace

asio::awaitable<Result<std::string>> fetch_latest_version_from(std::string base_url, FetchLimits limits) {
    // A client of its own for the one request: the site may be reached through a proxy of the
    // environment, unlike the loopback peers of the shared clients.
    net::ClientOptions options;
    options.connect_timeout = limits.connect;
    options.request_timeout = limits.total;
    auto client = net::HttpClient::create(co_await asio::this_coro::executor, options);
    net::HttpRequest request;
    request.url = base_url + "/latest";
    request.max_redirects = kMaxRedirects;
    request.ca = net::CaStore::System;
    request.max_body = kMaxBody;
    auto reply = co_await client.send(std::move(request));
    if (!reply) {
        // Whether the head had arrived or not, the transport's own text is the cause.
        co_return std::unexpected(Error(reply.error().root()).context(std::string(kFetchContext)));
    }
    if (reply->status < 200 || reply->status > 299)
        co_return failf("{}: HTTP {}", kFetchContext, text::status_text(reply->status));
    std::string_view text = text::trim(reply->body, text::kAsciiSpace);
    // Only a short plain version text is taken: it is shown in a terminal and stored in the cache.
    if (reply->truncated || text.find('.') == std::string_view::npos || !is_acceptable_version_text(text))
        co_return failf("invalid latest version format: {}", escape_controls(text));
    co_return std::string(text);
}

asio::awaitable<Result<std::string>> fetch_latest_version(FetchLimits limits) {
    return fetch_latest_version_from(std::string(tavik::build::kDownloadBaseUrl), limits);
}

}  // namespace tavik::update
