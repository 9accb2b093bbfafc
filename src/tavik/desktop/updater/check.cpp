/*
 * Fetches the release manifest and decides whether it offers something newer than this build. The
 * steps run in order, and each ends the coroutine with its own error: address, transfer, status,
 * size, JSON, versions, then platform and package address. An empty result is a success meaning
 * nothing newer, so callers must keep it apart from a failure. The feed request does not look at
 * the public key; check_settings has to be called separately.
 */
#include "tavik/desktop/updater/check.hpp"

#include <boost/asio/this_coro.hpp>

#include "tavik/desktop/updater/manifest.hpp"
#include "tavik/desktop/updater/semver.hpp"
#include "tavik/net/http_client.hpp"

namespace tavik::desktop::updater {

namespace asio = boost::asio;

namespace {

bool is_https(std::string_view url) { return url.starts_with("https://") && url.size() > 8; }

}  // namespace

Result<void> check_settings(const FeedSettings& settings) {
    if (settings.endpoint.empty()) return fail("no update endpoint configured");
    if (settings.public_key.empty()) return fail("no update public key configured");
    return {};
}

// GCC 12 false positive: Asio pairs the coroutine frame's own operator new and delete (aligned_alloc, free).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<std::optional<AvailableUpdate>>> check_feed(FeedSettings settings) {
    if (!is_https(settings.endpoint)) co_return failf("update endpoint is not https: {}", settings.endpoint);
    auto ex = co_await asio::this_coro::executor;
    auto client = net::HttpClient::create(ex, {.connect_timeout = settings.connect_timeout});
    net::HttpRequest req;
    req.url = settings.endpoint;
    req.headers.push_back({"Accept", "application/json"});
    req.max_body = settings.max_manifest;
    req.total_timeout = settings.total_timeout;
    auto sent = client.send(std::move(req));
    auto reply = co_await std::move(sent);
    if (!reply) co_return std::unexpected(std::move(reply).error().context("release manifest request failed"));
    if (reply->status < 200 || reply->status > 299)
        co_return failf("release manifest request failed with status: {}", reply->status);
    // Tested before parsing, so that a cut-off body is reported as too large and not as malformed
    // JSON.
    if (reply->truncated) co_return failf("release manifest is larger than {} bytes", settings.max_manifest);

    auto manifest = parse_manifest(reply->body);
    if (!manifest) co_return std::unexpected(std::move(manifest).error().context("invalid release manifest"));
    auto offered = parse_semver(manifest->version);
    if (!offered) co_return failf("invalid version in the release manifest: {}", manifest->version);
    auto ours = parse_semver(settings.current_version);
    if (!ours) co_return failf("invalid version of this build: {}", settings.current_version);
    // Equal precedence is nothing new: 0.1.4+b2 against 0.1.4 compares as 0. Because this returns
    // first, a missing package for this platform is an error only when the release is newer.
    if (compare_semver(*offered, *ours) <= 0) co_return std::optional<AvailableUpdate>{};

    auto it = manifest->platforms.find(std::string(kPlatform));
    if (it == manifest->platforms.end()) co_return failf("the release names no package for {}", kPlatform);
    if (!is_https(it->second.url)) co_return failf("package address is not https: {}", it->second.url);
    co_return std::optional<AvailableUpdate>(AvailableUpdate{manifest->version, it->second.url, it->second.signature});
}
#pragma GCC diagnostic pop

}  // namespace tavik::desktop::updater
