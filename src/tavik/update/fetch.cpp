#include "tavik/update/fetch.hpp"

#include <mutex>
#include <thread>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavik/build_info.hpp"
#include "tavik/net/curl_api.hpp"
#include "tavik/update/version.hpp"

namespace tavik::update {

namespace asio = boost::asio;

namespace {

// The answer is one short version text; a body this long is not one.
constexpr size_t kMaxBody = 4096;

struct Body {
    std::string text;
    bool too_long = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    size_t n = size * count;
    if (body->text.size() + n > kMaxBody) {
        body->too_long = true;
        return 0;  // ends the transfer
    }
    body->text.append(data, n);
    return n;
}

std::string_view trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

Result<std::string> fetch_latest_version_from(std::string_view base_url, FetchLimits limits) {
    if (auto loaded = net::curl::load(); !loaded)
        return std::unexpected(std::move(loaded.error()).context("failed to fetch latest version"));
    namespace curl = net::curl;

    std::string url = std::string(base_url) + "/latest";
    CURL* easy = curl::easy_init();
    if (!easy) return std::unexpected(Error("out of memory").context("failed to fetch latest version"));
    Body body;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl::easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl::easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl::easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl::easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl::easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl::easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl::easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl::easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    curl::easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
    curl::easy_setopt(easy, CURLOPT_USERAGENT, ("tavik/" + current_version()).c_str());
    curl::easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_data);
    curl::easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    curl::easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl::easy_perform(easy);
    long status = 0;
    curl::easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl::easy_cleanup(easy);

    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && body.too_long)) {
        std::string cause = errbuf[0] ? std::string(errbuf) : std::string(curl::easy_strerror(rc));
        return std::unexpected(Error(std::move(cause)).context("failed to fetch latest version"));
    }
    if (status < 200 || status > 299) return failf("failed to fetch latest version: HTTP {}", status);
    std::string_view text = trim(body.text);
    // Only a short plain version text is taken: it is shown in a terminal and stored in the cache.
    if (body.too_long || text.find('.') == std::string_view::npos || !is_acceptable_version_text(text))
        return failf("invalid latest version format: {}", text);
    return std::string(text);
}

asio::awaitable<Result<std::string>> fetch_latest_version() {
    auto initiate = [](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        std::thread([handler = std::move(handler), work = std::move(work)]() mutable {
            auto result = fetch_latest_version_from(tavik::build::kDownloadBaseUrl);
            auto ex = work.get_executor();
            asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
                std::move(handler)(std::move(result));
            });
            work.reset();
        }).detach();
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<std::string>)>(
        initiate, asio::use_awaitable);
}

}  // namespace tavik::update
