/*
 * Sends a turn body to the cloud and passes the answering stream on to the local client. Both
 * handlers run open_turn and differ only in a TurnRoute, which holds the error code, the log
 * message and the function that opens the stream. open_turn checks the sign-in, lets
 * fetch_current_content complete the body, opens the stream and wraps it in a PipeBody, which owns
 * it from then on. A failure before the stream is open gives an ordinary error reply; a later one
 * can show only through failed().
 */
#include "tavik/api/apps/turn_pipe.hpp"

#include "tavik/api/apps/login.hpp"
#include "tavik/api/common/error_reply.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/log/log.hpp"
#include "tavik/seed/app_calls.hpp"

namespace tavik::api::apps {

namespace asio = boost::asio;

namespace {

// The cloud body as the local body: each piece handed on as read; a failed read ends it as
// failed, so the server cuts the local body short.
class PipeBody final : public http::StreamBody {
public:
    explicit PipeBody(std::unique_ptr<net::HttpStream> upstream) : upstream_(std::move(upstream)) {}

    asio::awaitable<std::optional<std::string>> next() override {
        // Once the stream has ended or failed, the upstream is not read again.
        if (done_) co_return std::nullopt;
        auto reading = upstream_->next();
        auto piece = co_await std::move(reading);
        if (!piece) {
            // An empty result alone looks like a normal end, so failed_ is what tells a broken
            // stream from a finished one.
            done_ = failed_ = true;
            co_return std::nullopt;
        }
        // An empty optional from the upstream is the regular end and is passed on as such.
        if (!*piece) done_ = true;
        co_return std::move(*piece);
    }
    bool failed() const override { return failed_; }
    void recycle(std::string piece) override { upstream_->recycle(std::move(piece)); }

private:
    std::unique_ptr<net::HttpStream> upstream_;
    bool done_ = false;
    bool failed_ = false;
};

// Strips every quote at both ends, not just one pair, and leaves inner ones: ["a"] keeps its
// quotes because the brackets are outermost. Text made of quotes alone gives an empty string.
std::string json_text_unquoted(const json::Value& v) {
    std::string text = json::write_compact(v);
    std::size_t first = text.find_first_not_of('"');
    if (first == std::string::npos) return {};
    std::size_t last = text.find_last_not_of('"');
    return text.substr(first, last - first + 1);
}

bool visible_header_value(std::string_view v) {
    // The unsigned type matters: bytes from 0x80 up compare as 128 to 255 and are refused whatever
    // the sign of char. Line breaks are refused too, as they would end the header.
    for (unsigned char c : v)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
    return true;
}

struct TurnRoute {
    std::string_view open_failed_code;
    std::string_view warn;
    boost::asio::awaitable<seed::SeedResult<std::unique_ptr<net::HttpStream>>> (*open)(const seed::SeedRestClient&,
                                                                                       const json::Value&);
};

constexpr TurnRoute kMessageTurn{"apps.message_stream_failed", "apps.message stream failed",
                                 seed::open_generate_stream};
constexpr TurnRoute kDiscussTurn{"apps.discuss_stream_failed", "apps.discuss stream failed",
                                 seed::open_discussion_stream};

// The route is a pointer to one of the two constants above, which outlive any suspended turn.
asio::awaitable<http::Response> open_turn(StateRef state, const TurnRoute* route, json::Value body) {
    auto client = require_login_apps(state);
    if (!client) co_return std::move(client.error());
    const std::optional<std::string> app_id = body_app_id(body);
    // Has to finish before the stream is opened, because it edits the body that is sent. It
    // reports no failure, so the turn goes on even without the current source.
    auto filling = fetch_current_content(*client, body);
    co_await std::move(filling);
    auto opening = route->open(*client, body);
    auto opened = co_await std::move(opening);
    if (!opened) {
        // A body without an app id logs none, not an empty one.
        if (app_id)
            TLOG_WARN(kAppsTarget, route->warn, {"error", opened.error().display()}, {"app_id", *app_id});
        else
            TLOG_WARN(kAppsTarget, route->warn, {"error", opened.error().display()});
        co_return remote_error_reply(opened.error(), route->open_failed_code);
    }
    co_return sse_pipe_response(std::move(*opened));
}

}  // namespace

std::optional<std::string> body_app_id(const json::Value& body) {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find("appId");
    if (it == body.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    return json_text_unquoted(*it);
}

bool take_include_current(json::Value& body) {
    if (!body.is_object()) return true;
    auto it = body.find("includeCurrent");
    if (it == body.end()) return true;
    // Read before the erase, which invalidates the iterator. A string, a number or null in this
    // place does not count as off.
    const bool off = it->is_boolean() && !it->get<bool>();
    body.erase(it);
    return !off;
}

std::optional<std::string> current_content_lookup_id(const json::Value& body) {
    if (!body.is_object()) return std::nullopt;
    // An empty or non-string "currentContent" counts as absent, so the lookup still takes place.
    if (auto it = body.find("currentContent");
        it != body.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        return std::nullopt;
    auto id = body_app_id(body);
    if (!id || id->empty()) return std::nullopt;
    return id;
}

asio::awaitable<void> fetch_current_content(const seed::SeedRestClient& client, json::Value& body) {
    // For an object body the switch is taken out even when this returns early, so the cloud does
    // not receive "includeCurrent".
    if (!body.is_object() || !take_include_current(body)) co_return;
    auto id = current_content_lookup_id(body);
    if (!id) co_return;
    auto lookup = seed::get_app_detail(client, *id);
    auto detail = co_await std::move(lookup);
    if (!detail) {
        TLOG_WARN(kAppsTarget, "fetch currentContent failed; SSE proceeds without it",
                  {"error", detail.error().display()}, {"app_id", *id});
        co_return;
    }
    // A detail without a string "currentContent" leaves the body as it was.
    if (detail->is_object())
        if (auto it = detail->find("currentContent"); it != detail->end() && it->is_string())
            body["currentContent"] = *it;
}

http::Response sse_pipe_response(std::unique_ptr<net::HttpStream> upstream) {
    http::Response res;
    // Status and header are read while this function still owns the stream; the move into PipeBody
    // below leaves the pointer null.
    const int status = upstream->status();
    res.status = status >= 100 && status <= 999 ? status : 200;
    auto ct = upstream->header("content-type");
    res.headers.push_back(
        {"Content-Type", ct && visible_header_value(*ct) ? std::string(*ct) : std::string("text/event-stream")});
    res.headers.push_back({"Cache-Control", "no-cache"});
    // Asks a reverse proxy that honours this header not to hold events back in a buffer.
    res.headers.push_back({"X-Accel-Buffering", "no"});
    res.stream = std::make_shared<PipeBody>(std::move(upstream));
    return res;
}

// Not a coroutine itself: it moves its arguments into open_turn and leaves the request unused.
asio::awaitable<http::Response> app_message_turn(StateRef state, http::Request&, json::Value body) {
    return open_turn(std::move(state), &kMessageTurn, std::move(body));
}
asio::awaitable<http::Response> app_discuss_turn(StateRef state, http::Request&, json::Value body) {
    return open_turn(std::move(state), &kDiscussTurn, std::move(body));
}

}  // namespace tavik::api::apps
