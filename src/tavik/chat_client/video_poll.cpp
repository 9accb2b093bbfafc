/*
 * Asks the daemon again and again for the status of one message, and turns the outcome into
 * localized text. wait_video_result is the loop: it sleeps, asks, lets final_video_status judge
 * the reply, and returns an ordinary result even when it gives up. poll_video_results wraps it for
 * the interactive chat and keeps the id in the shared registry from the start until the outcome is
 * printed; video_status_text reads that same registry. The loop takes its waits and its clock from
 * PollTiming alone, so it can run on a simulated clock.
 */
#include "tavik/chat_client/video_poll.hpp"

#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavik/async/task.hpp"
#include "tavik/daemon_client/client.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/log/log.hpp"
#include "tavik/term/out.hpp"

namespace tavik::chat_client {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPollTarget = "tavik::sse";

asio::awaitable<void> poll_timer_sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
    // A wait that fails or is cancelled puts its error into `ec`, which is not looked at, so the
    // sleep just ends early instead of throwing into the poll.
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Gives an empty string when the reply is no object or has no string status; that matches no final
// status, so polling goes on. Only ASCII letters are raised, so the locale has no effect.
std::string poll_status_word(const json::Value& reply) {
    if (!reply.is_object() || !reply.contains("status") || !reply["status"].is_string()) return {};
    std::string s = reply["status"].get<std::string>();
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

}  // namespace

PollTiming PollTiming::real() {
    return PollTiming{poll_timer_sleep, [] { return std::chrono::steady_clock::now(); }};
}

std::optional<VideoPollResult> final_video_status(const json::Value& reply, std::int64_t message_id) {
    std::string status = poll_status_word(reply);
    // Past this line the reply is known to be an object, so the lookups below test only for their
    // own members.
    if (status != "COMPLETED" && status != "FAILED") return std::nullopt;
    VideoPollResult r;
    r.status = std::move(status);
    r.message_id = message_id;
    if (reply.contains("creditCount") && reply["creditCount"].is_number_integer()) {
        const auto& c = reply["creditCount"];
        // A negative, fractional or textual count leaves the 0 of a new result. A count too big
        // for 32 bits keeps its low bits: 4294967298 gives 2.
        if (c.is_number_unsigned()) r.credit_count = static_cast<std::uint32_t>(c.get<std::uint64_t>());
    }
    if (reply.contains("fileUrls") && reply["fileUrls"].is_array()) {
        for (const auto& e : reply["fileUrls"]) {
            // A malformed entry is passed over by itself, so the usable addresses around it are
            // kept, in the reply's order.
            if (!e.is_object() || !e.contains("url") || !e["url"].is_string()) continue;
            std::string url = e["url"].get<std::string>();
            if (!url.empty()) r.file_urls.push_back(std::move(url));
        }
    }
    if (reply.contains("errorMessage") && reply["errorMessage"].is_string())
        r.error_message = reply["errorMessage"].get<std::string>();
    return r;
}

asio::awaitable<VideoPollResult> wait_video_result(std::uint16_t port, std::int64_t message_id, PollTiming timing) {
    // Taken before the first sleep, so the reported seconds include it: an outcome on the second
    // request comes after at least 10 s.
    const auto start = timing.now();
    auto elapsed = [&] { return timing.now() - start; };
    auto whole_seconds = [&] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed()).count());
    };
    TLOG_DEBUG(kPollTarget, "video polling: started", {"message_id", message_id});
    const std::string target = daemon_client::with_query("/api/chat/message/status",
                                                         {{"messageId", std::to_string(message_id)}});
    // The sleeps alone add up to 180 × 5 s = 900 s. The time the requests take comes on top, so a
    // slow daemon stretches the whole wait.
    for (int attempt = 1; attempt <= kVideoPollAttempts; ++attempt) {
        auto sleeping = timing.sleep(kVideoPollInterval);
        co_await std::move(sleeping);
        auto asking = daemon_client::get(port, target);
        auto reply = co_await std::move(asking);
        // A failed request and a body that is not JSON end up in the same Result, so both take the
        // warning path below.
        Result<json::Value> body = reply ? reply->json()
                                         : Result<json::Value>(std::unexpected(std::move(reply.error())));
        if (!body) {
            TLOG_WARN(kPollTarget, "video polling: fetch failed", {"message_id", message_id}, {"attempt", attempt},
                      {"error", body.error()});
            // Goes on to the next sleep, so a daemon that is down is still asked at most once per
            // interval.
            continue;
        }
        if (auto done = final_video_status(*body, message_id)) {
            done->seconds = whole_seconds();
            TLOG_DEBUG(kPollTarget, "video polling: terminal", {"message_id", message_id}, {"attempt", attempt},
                       {"status", done->status},
                       {"duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed()).count()});
            co_return std::move(*done);
        }
        TLOG_DEBUG(kPollTarget, "video polling: still processing", {"message_id", message_id}, {"attempt", attempt},
                   {"status", poll_status_word(*body)});
    }
    TLOG_WARN(kPollTarget, "video polling: max attempts reached", {"message_id", message_id});
    // Giving up is a result like the others, with its own status, so callers have no separate
    // error path.
    VideoPollResult timeout;
    timeout.status = "TIMEOUT";
    timeout.error_message = "polling timeout";
    timeout.message_id = message_id;
    timeout.seconds = whole_seconds();
    co_return timeout;
}

std::string video_result_text(const VideoPollResult& r) {
    const std::string id = std::to_string(r.message_id);
    std::string out;
    if (r.status == "COMPLETED") {
        out += i18n::localize(
            "cli.chat.video.completed_header",
            {{"id", id}, {"seconds", std::to_string(r.seconds)}, {"credit", std::to_string(r.credit_count)}});
        out += '\n';
        for (const auto& url : r.file_urls) {
            out += i18n::localize("cli.chat.video.file_url", {{"url", url}});
            out += '\n';
        }
    } else if (r.status == "FAILED") {
        out += i18n::localize("cli.chat.video.failed", {{"id", id}, {"error", r.error_message.value_or("unknown")}});
        out += '\n';
    } else {
        // Reached for any status but the two above. The stored error message is not shown here.
        out += i18n::localize("cli.chat.video.timeout", {{"id", id}});
        out += '\n';
    }
    return out;
}

Result<void> print_video_result(const VideoPollResult& result, bool interrupting_prompt) {
    const term::Stream stream = interrupting_prompt ? term::Stream::Err : term::Stream::Out;
    // URLs and error texts come from the cloud: neutralised before they reach a terminal.
    std::string text = term::shown(stream, video_result_text(result));
    // Returns to the first column and clears the line the prompt stands on. It is added after
    // term::shown has neutralised the text, because it must reach the terminal as a working
    // control sequence.
    if (interrupting_prompt) text.insert(0, "\r\033[2K");
    return term::write(stream, text);
}

asio::awaitable<void> poll_video_results(std::uint16_t port, std::int64_t message_id,
                                         std::shared_ptr<VideoPollRegistry> registry, PollTiming timing,
                                         std::function<void(const VideoPollResult&)> print) {
    (*registry)[message_id] = timing.now();
    // Moves `timing` away, so the start instant above has to be read from it first.
    auto waiting = wait_video_result(port, message_id, std::move(timing));
    VideoPollResult result = co_await std::move(waiting);
    if (print)
        print(result);
    else
        (void)print_video_result(result, true);  // a standard error that is gone has no reader to tell
    // Removed only after printing, so the message stays listed until its outcome is out. Erasing
    // by key means that no iterator is held across the wait, during which other polls may change
    // the map.
    registry->erase(message_id);
}

void spawn_video_poll(const asio::any_io_executor& ex, std::uint16_t port, std::int64_t message_id,
                      std::shared_ptr<VideoPollRegistry> registry) {
    // The task owns its share of the registry, so the map lives at least as long as the poll. With
    // no `print` given, the outcome goes over the prompt on standard error.
    async::spawn(ex, "tavik::sse", poll_video_results(port, message_id, std::move(registry)));
}

std::string video_status_text(const VideoPollRegistry& registry, std::chrono::steady_clock::time_point now) {
    if (registry.empty()) return i18n::localize("cli.chat.video.status_empty") + "\n";
    std::string text = i18n::localize("cli.chat.video.status_header", {{"count", std::to_string(registry.size())}}) +
                       "\n";
    for (const auto& [id, started] : registry) {
        // Cut to whole seconds, so 5.9 s shows as 5. A start later than `now` gives a negative
        // count, which is shown as 0.
        auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - started).count();
        text += i18n::localize(
                    "cli.chat.video.status_item",
                    {{"id", std::to_string(id)}, {"seconds", std::to_string(std::max<long long>(0, elapsed))}}) +
                "\n";
    }
    return text;
}

}  // namespace tavik::chat_client
