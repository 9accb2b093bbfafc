#pragma once
// The daemon's one client of the cloud service's REST API. Every request carries the bearer
// token, the UI language, "App: kelm" and the 14 device headers; every reply is read as the
// `Resp` envelope and turned into the caller's record or a SeedRestError.
//
//     seed::SeedRestClient rest(cfg.seed.rest_url, token, device, http);
//     auto page = co_await rest.get_query<records::Page<records::ModelInfo>>(
//         "/kelm/tavik/scope/model/name/list", {{"page", "1"}, {"size", "30"}});
//     if (!page) log(page.error().display());       // "seed API error: status=None code=..."
//
// Copies are cheap and share the device description and the connection pool. Nothing is
// retried; ordinary calls carry the client's [seed] connect and request time-outs.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavik/config/app_config.hpp"
#include "tavik/json/record.hpp"
#include "tavik/net/http_client.hpp"
#include "tavik/records/cloud_envelope.hpp"
#include "tavik/seed/device.hpp"

namespace tavik::seed {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// `url` with the pairs appended as form-encoded key=value joined by '&'; no '?' when there are none.
std::string append_query(std::string url, const QueryPairs& pairs);
// One path segment for a URL: unreserved characters kept, every other byte %XX. Ids from
// outside go into URLs only through this.
std::string encode_path_segment(std::string_view id);
// Base URL without its trailing '/'s, then the path (a '/' put between when it lacks one).
std::string join_url(std::string_view base, std::string_view path);

struct SeedRestError {
    std::optional<std::uint16_t> status;  // only for a reply outside 200-299
    std::optional<std::string> code;      // that reply's errorCode
    std::optional<std::string> msg;       // that reply's errorMessage
    std::string detail;

    // "seed API error: status=Some(404) code=Some(\"X\") msg=None (<detail>)"
    std::string display() const;
};

template <class T>
using SeedResult = std::expected<T, SeedRestError>;

// A 2xx reply whose envelope is still to be read.
struct RawReply {
    std::uint16_t status = 0;
    std::string body;  // decoded as UTF-8, invalid sequences replaced
};

class SeedRestClient {
public:
    SeedRestClient(std::string base_url, std::string token, std::shared_ptr<const DeviceContext> device,
                   net::HttpClient http);

    // The HTTP client for the cloud REST API: [seed] connect and request time-outs.
    static net::HttpClient make_http_client(const boost::asio::any_io_executor& ex, const config::SeedConfig& cfg);

    const std::string& base_url() const { return base_url_; }
    const std::string& token() const { return token_; }
    const std::shared_ptr<const DeviceContext>& device() const { return device_; }
    const net::HttpClient& http() const { return http_; }

    // URL and headers set (Authorization, Language, App, then the device headers); not sent.
    net::HttpRequest request(std::string_view method, std::string_view path) const;

    // Logs, sends and reads the reply; a status outside 200-299 and every transport or body
    // failure come back as the error.
    boost::asio::awaitable<SeedResult<RawReply>> send_raw(net::HttpRequest req) const;

    template <class T>
    boost::asio::awaitable<SeedResult<T>> send(net::HttpRequest req) const {
        auto raw = co_await send_raw(std::move(req));
        if (!raw) co_return std::unexpected(std::move(raw).error());
        co_return decode<T>(raw->body);
    }

    template <class T>
    boost::asio::awaitable<SeedResult<T>> get(std::string_view path) const {
        co_return co_await send<T>(request("GET", path));
    }
    template <class T>
    boost::asio::awaitable<SeedResult<T>> get_query(std::string_view path, const QueryPairs& query) const {
        auto req = request("GET", path);
        req.url = append_query(std::move(req.url), query);
        co_return co_await send<T>(std::move(req));
    }
    template <class T>
    boost::asio::awaitable<SeedResult<T>> delete_query(std::string_view path, const QueryPairs& query) const {
        auto req = request("DELETE", path);
        req.url = append_query(std::move(req.url), query);
        co_return co_await send<T>(std::move(req));
    }
    // `body` is a record (written in declaration order) or a json::Value (keys sorted).
    template <class T, class B>
    boost::asio::awaitable<SeedResult<T>> post_json(std::string_view path, const B& body) const {
        co_return co_await send<T>(with_json(request("POST", path), json::write(body)));
    }
    template <class T, class B>
    boost::asio::awaitable<SeedResult<T>> put_json(std::string_view path, const B& body) const {
        co_return co_await send<T>(with_json(request("PUT", path), json::write(body)));
    }

    // The body as the request's JSON text; Content-Type application/json unless one is set.
    static net::HttpRequest with_json(net::HttpRequest req, std::string body);

    template <class T>
    static SeedResult<T> decode(std::string_view body) {
        auto resp = json::read_detailed<records::Resp<T>>(body);
        if (!resp) return std::unexpected(invalid_envelope(body, resp.error().text()));
        auto data = records::into_data(std::move(*resp));
        if (!data) return std::unexpected(SeedRestError{{}, {}, {}, data.error().message()});
        return std::move(*data);
    }

private:
    static SeedRestError invalid_envelope(std::string_view body, std::string_view error);

    std::string base_url_;
    std::string token_;
    std::shared_ptr<const DeviceContext> device_;
    net::HttpClient http_;
};

// The body of PUT /kelm/user/chat/branch/message/picking.
struct PickMessageBody {
    std::int64_t node_id = 0;
    std::int64_t message_id = 0;  // 0 clears the pick
};
constexpr auto json_record(json::tag<PickMessageBody>) {
    return json::record<PickMessageBody>("PickMessageBody", json::required<&PickMessageBody::node_id>("nodeId"),
                                         json::required<&PickMessageBody::message_id>("messageId"));
}

}  // namespace tavik::seed
