/*
 * Runs a chat exchange whose reply is a server-sent event stream, and hands its events to a
 * receiver that may live on another thread. A spawned relay coroutine opens the request, feeds the
 * bytes to a line reader, turns the lines into typed events and queues them in a bounded queue,
 * which the receiver drains in batches. A full queue holds the relay back until a take makes room,
 * and an empty one makes the receiver wait for a ring. Failures on this path arrive as events,
 * followed by the end event. The calls that query or stop a stream are plain requests that return
 * a Result.
 */
#include "tavik/seed/chat_stream.hpp"

#include <array>
#include <iterator>
#include <limits>
#include <mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "tavik/async/resume_here.hpp"
#include "tavik/async/task.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/json/reader.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/log/log.hpp"
#include "tavik/records/cloud_envelope.hpp"
#include "tavik/redact/redact.hpp"
#include "tavik/seed/rest_client.hpp"
#include "tavik/text/body_quote.hpp"
#include "tavik/text/http_status.hpp"
#include "tavik/text/unicode.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::seed {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::string_view kSseTarget = "tavik::sse";
constexpr std::string_view kStreamOutbound = "seed-chat-stream";

// --- reading members of the cloud's event data ---------------------------------------------------

// The members named in `keys` of the JSON text `data`, read as json::parse_value reads it (the
// later of two equal keys wins), without building the object: each slot holds its member's value,
// or null when the member is missing or the text is JSON but no object. Nothing when the text is
// not JSON.
template <std::size_t N>
std::optional<std::array<json::Value, N>> read_members(std::string_view data,
                                                       const std::array<std::string_view, N>& keys) {
    std::array<json::Value, N> slots;
    json::Reader r(data);
    // Text that is no object is parsed only to learn whether it is JSON: `[1]` yields all null
    // slots, while `[1` yields nothing.
    if (r.peek_ws() != '{') {
        if (!json::parse_value(data)) return std::nullopt;
        return slots;
    }
    if (!r.enter()) return std::nullopt;
    r.bump();
    bool first = true, more = false;
    std::string_view key;
    std::string scratch;
    json::Value skipped;
    for (;;) {
        if (!r.next_key(first, more, key, scratch)) return std::nullopt;
        if (!more) break;
        // A member not asked for is still parsed, into `skipped`, so a malformed value there fails
        // the whole read. The slot is reset before each read, so {"id":1,"id":2} leaves 2.
        json::Value* slot = &skipped;
        for (std::size_t i = 0; i < N; ++i)
            if (keys[i] == key) slot = &slots[i];
        *slot = json::Value();
        if (!r.parse_colon() || !json::read_value(r, *slot)) return std::nullopt;
    }
    r.bump();
    r.leave();
    // Anything but white space after the closing brace makes the text unreadable, as it would for
    // a full parse.
    if (!r.expect_end()) return std::nullopt;
    return slots;
}

// Moves the string out of the value, so a slot can be read this way once only. A missing member
// and one of another type both give nothing.
std::optional<std::string> member_text(json::Value& v) {
    if (!v.is_string()) return std::nullopt;
    return std::move(v.get_ref<std::string&>());
}

std::string text_or_empty(json::Value& v) { return member_text(v).value_or(""); }

std::optional<std::int64_t> member_integer(const json::Value& v) {
    // Unsigned values are handled first because the cast needs a range check: 9223372036854775808
    // does not fit and gives nothing instead of a negative number. Fractions and numeric strings
    // give nothing too.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

// An event without a usable id gets 0, so 0 does not tell a missing id from a real zero.
std::int64_t event_id(const json::Value& v) { return member_integer(v).value_or(0); }

// Entries that are not strings are dropped: ["a",1,"b"] gives a and b. An empty array gives an
// empty list, which stays distinct from the nothing given for a missing member.
std::optional<std::vector<std::string>> member_images(json::Value& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (auto& e : v)
        if (e.is_string()) out.push_back(std::move(e.get_ref<std::string&>()));
    return out;
}

// --- error texts ---------------------------------------------------------------------------------

// The body is quoted with its secrets masked: error texts reach clients and the logs.
std::string status_failure(std::string_view what, int status, std::string_view body) {
    // Masking comes before quoting, so it works on the body as received and not on a quoted form
    // of it.
    return fmt::format("{} failed: status={} body={}", what, text::status_text(status),
                       text::quote_body(redact::redact_secrets(body)));
}

}  // namespace

// --- events --------------------------------------------------------------------------------------

std::string_view chat_event_name(const ChatStreamEvent& event) {
    // Indexed by the variant's alternative, so the order must follow the alternatives of
    // ChatStreamEvent. A new alternative needs its name at the same position here.
    static constexpr std::string_view kNames[] = {"PENDING",      "PREPARING",          "REASONING",       "STREAMING",
                                                  "TOOL_CALLING", "FRONTEND_TOOL_CALL", "COMPLETED",       "ERROR",
                                                  "CANCELLED",    "CATCH_UP",           "TRANSPORT_ERROR", ""};
    return kNames[event.index()];
}

// Picks the kind by exact, case-sensitive name and then builds the event from its data. An unknown
// name and data that is not JSON both give nothing, but missing members do not: REASONING with
// {"id":7,"text":"hm"} gives id 7 and "hm", and with {} it gives id 0 and an empty text.
std::optional<ChatStreamEvent> parse_chat_sse_event(std::string_view name, std::string_view data) {
    enum Kind {
        Pending,
        Preparing,
        Reasoning,
        Streaming,
        ToolCalling,
        FrontendToolCall,
        Completed,
        Err,
        Cancelled,
        CatchUp
    };
    static constexpr std::pair<std::string_view, Kind> kCloudNames[] = {
        {"PENDING", Pending},          {"PREPARING", Preparing},
        {"REASONING", Reasoning},      {"STREAMING", Streaming},
        {"TOOL_CALLING", ToolCalling}, {"FRONTEND_TOOL_CALL", FrontendToolCall},
        {"COMPLETED", Completed},      {"ERROR", Err},
        {"CANCELLED", Cancelled},      {"CATCH_UP", CatchUp}};
    std::optional<Kind> kind;
    for (const auto& [n, k] : kCloudNames)
        if (n == name) kind = k;
    if (!kind) return std::nullopt;
    // The data of PENDING is kept as raw text and never parsed, so it need not be JSON.
    if (*kind == Pending) return ChatPending{std::string(data)};

    // Only the members an event keeps are read out of its data; the others are checked, not kept.
    using K = std::string_view;
    switch (*kind) {
    case Preparing: {
        // This event keeps its whole data, so the full value is built instead of picking members.
        auto parsed = json::parse_value(data);
        if (!parsed) return std::nullopt;
        return ChatPreparing{std::move(*parsed)};
    }
    case Reasoning:
    case ToolCalling:
    case Err: {
        // These three kinds carry the same members and differ only in the event built and in the
        // text used when there is none.
        auto m = read_members<2>(data, {K("id"), K("text")});
        if (!m) return std::nullopt;
        auto& [id, text] = *m;
        if (*kind == Reasoning) return ChatReasoning{event_id(id), text_or_empty(text)};
        if (*kind == ToolCalling) return ChatToolCalling{event_id(id), text_or_empty(text)};
        // The fallback applies when the text is missing or no string; an empty string from the
        // cloud stays empty.
        return ChatError{event_id(id), member_text(text).value_or("Unknown error")};
    }
    case Streaming: {
        auto m = read_members<4>(data, {K("id"), K("text"), K("images"), K("audio")});
        if (!m) return std::nullopt;
        auto& [id, text, images, audio] = *m;
        // Images and audio stay optional, so a receiver can tell a chunk without them from one
        // with an empty value.
        return ChatStreaming{event_id(id), text_or_empty(text), member_images(images), member_text(audio)};
    }
    case FrontendToolCall: {
        auto m = read_members<4>(data, {K("id"), K("toolName"), K("arguments"), K("callId")});
        if (!m) return std::nullopt;
        auto& [id, tool, arguments, call] = *m;
        return ChatFrontendToolCall{event_id(id), text_or_empty(tool), text_or_empty(arguments), text_or_empty(call)};
    }
    case Completed: {
        auto m = read_members<4>(data, {K("id"), K("status"), K("milliCount"), K("creditCount")});
        if (!m) return std::nullopt;
        auto& [id, status, milli, credit] = *m;
        // The two counts stay unset when missing or no integer, so an unknown count is not
        // reported as zero.
        return ChatCompleted{event_id(id), text_or_empty(status), member_integer(milli), member_integer(credit)};
    }
    case Cancelled: {
        auto m = read_members<1>(data, {K("id")});
        if (!m) return std::nullopt;
        return ChatCancelled{event_id((*m)[0])};
    }
    case CatchUp: {
        auto m = read_members<3>(data, {K("id"), K("text"), K("reasoningText")});
        if (!m) return std::nullopt;
        auto& [id, text, reasoning] = *m;
        return ChatCatchUp{event_id(id), text_or_empty(text), text_or_empty(reasoning)};
    }
    // Handled before the switch; listed here so that the switch names every kind.
    case Pending:
        break;
    }
    return std::nullopt;
}

// --- the relay -----------------------------------------------------------------------------------

namespace {

// A wake-up that is never lost: a ring while nobody waits is kept for the next wait.
using RoomBell = asio::experimental::concurrent_channel<void(error_code)>;

// The events the relay has queued and the receiver not yet taken. The relay and the receiver
// may run on different threads; both hold the lock only to move events in or out.
struct ChatQueue {
    // The capacity of one is what lets a ring be kept while the relay is not yet receiving.
    explicit ChatQueue(const asio::any_io_executor& ex) : room(ex, 1) {}

    // Guards the events and the flags. `ring` is called without it, which is why `ring` must stay
    // fixed once takes have begun, and `room` is a concurrent channel that does its own locking.
    std::mutex mu;
    std::vector<ChatStreamEvent> events;
    bool ended = false;          // the relay is done; nothing comes after `events`
    bool closed = false;         // the receiver is gone
    bool taker_waiting = false;  // the receiver found nothing and waits for `ring`
    bool room_wanted = false;    // the relay waits for `room`
    std::function<void()> ring;  // set before the first take, never changed after
    RoomBell room;

    // Wakes the receiver when it waits; called with `lock` held, returns with it released.
    void hand_over(std::unique_lock<std::mutex>& lock) {
        // Clearing the flag under the lock gives one ring per wait, however many batches follow
        // before the receiver gets to take. The ring comes after the unlock so that a callback
        // which calls take() itself does not block on the mutex.
        const bool wake = std::exchange(taker_waiting, false);
        lock.unlock();
        if (wake && ring) ring();
    }
    void end() {
        std::unique_lock lock(mu);
        // Events still queued are not lost: take() looks at `ended` only when the queue is empty.
        ended = true;
        hand_over(lock);
    }
};

}  // namespace

struct ChatEventReceiver::Impl {
    explicit Impl(const asio::any_io_executor& ex) : queue(std::make_shared<ChatQueue>(ex)) {}
    // The three steps catch a relay in different places. The flag stops one that is about to queue
    // events, closing the channel wakes one that waits for room, and the abort ends one that is
    // held up elsewhere, such as in a read from the network.
    ~Impl() {
        // Closing first makes a relay waiting for room give up at once.
        {
            std::lock_guard lock(queue->mu);
            queue->closed = true;
        }
        queue->room.close();
        relay.abort();
    }
    // Shared with the relay, so the queue outlives the receiver for as long as the relay still
    // touches it.
    std::shared_ptr<ChatQueue> queue;
    async::TaskHandle relay;
};

// A receiver without an impl is valid: take() reports Ended and on_ready() does nothing.
ChatEventReceiver::ChatEventReceiver() = default;
ChatEventReceiver::ChatEventReceiver(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChatEventReceiver::ChatEventReceiver(ChatEventReceiver&&) noexcept = default;
ChatEventReceiver& ChatEventReceiver::operator=(ChatEventReceiver&&) noexcept = default;
ChatEventReceiver::~ChatEventReceiver() = default;

// The ring runs on whichever thread the relay hands events over. It fires only after a take() that
// returned None, so the caller must take first and wait afterwards; events queued before the first
// take ring nothing.
void ChatEventReceiver::on_ready(std::function<void()> ring) {
    if (!impl_) return;
    std::lock_guard lock(impl_->queue->mu);
    impl_->queue->ring = std::move(ring);
}

// Moves everything queued into `out`, behind what it already holds: 2 events there and 3 queued
// make 5. None promises a later ring, Ended is final, and More means that the relay was waiting
// for room and has events left, so another take is worthwhile. With None or Ended, `out` is left
// as it was.
ChatEventReceiver::Take ChatEventReceiver::take(std::vector<ChatStreamEvent>& out) {
    if (!impl_) return Take::Ended;
    ChatQueue& q = *impl_->queue;
    bool room = false;
    {
        std::lock_guard lock(q.mu);
        if (q.events.empty()) {
            if (q.ended) return Take::Ended;
            // Set under the same lock as the emptiness check. An event queued right after the
            // unlock therefore finds the flag and rings, and no wake-up falls in between.
            q.taker_waiting = true;
            return Take::None;
        }
        if (out.empty()) {
            // The emptied vector goes back to the relay with its memory.
            std::swap(out, q.events);
        } else {
            std::move(q.events.begin(), q.events.end(), std::back_inserter(out));
            q.events.clear();
        }
        // Cleared here so that each wait of the relay is answered by one ring.
        room = std::exchange(q.room_wanted, false);
    }
    if (!room) return Take::Some;
    // The relay may have asked for room but not yet begun to receive; the channel then stores the
    // ring for it. Sending after the unlock lets the woken relay take the lock without contending
    // with this call.
    q.room.try_send(error_code{});
    return Take::More;
}

namespace {

// Ends the queue however the relay ends (an exception, or an abort while it waited), so the
// receiver is never left waiting for a relay that is gone.
struct ChatRelayEndGuard {
    // The guard must be built in place and not copied, since a copy would end the queue as soon as
    // it is destroyed.
    std::shared_ptr<ChatQueue> queue;
    ~ChatRelayEndGuard() { queue->end(); }
};

class ChatRelay {
public:
    ChatRelay(std::shared_ptr<ChatQueue> queue, std::size_t line_cap) : guard_{std::move(queue)}, reader_(line_cap) {}

    // Goes through build result, open, status and then the read loop. Each failure on the way
    // leaves through finish(), so the receiver sees a transport error and then the end, while a
    // complete stream shows the end alone. Only a receiver that is gone makes it stop silently.
    asio::awaitable<void> run(std::shared_ptr<Result<net::HttpRequest>> request, net::HttpClient http) {
        if (!*request) {
            // A request that could not be built is reported from here, as an event, so the caller
            // has one place to look for failures.
            std::string message = "build request failed: " + request->error().message();
            co_await finish(std::move(message));
            co_return;
        }
        net::HttpRequest& req = **request;
        auto opened = co_await http.open(std::move(req));
        if (!opened) {
            const std::string error = opened.error().message();
            TLOG_WARN(kSseTarget, "sse request failed", {"outbound", kStreamOutbound}, {"error", error});
            std::string message = "seed chat SSE request failed: " + error;
            co_await finish(std::move(message));
            co_return;
        }
        std::unique_ptr<net::HttpStream> stream = std::move(*opened);
        const int status = stream->status();
        TLOG_DEBUG(kSseTarget, "sse response opened", {"outbound", kStreamOutbound}, {"status", status});
        // The body of a non-2xx reply is read whole for its message and never goes through the
        // event reader.
        if (status < 200 || status > 299) {
            std::string message = co_await error_status_message(*stream);
            co_await finish(std::move(message));
            co_return;
        }

        std::vector<ChatSseData> lines;
        while (true) {
            auto piece = co_await stream->next();
            // Two different stops: an error is a broken read, while a success that holds no piece
            // is the normal end of the body.
            if (!piece) {
                std::string message = "seed chat SSE read error: " + piece.error().message();
                co_await finish(std::move(message));
                co_return;
            }
            if (!*piece) break;
            lines.clear();
            // A piece need not end at a line border, so the reader is kept from piece to piece and
            // one feed may complete no event or several.
            auto fed = reader_.feed(**piece, lines);
            // Must come after the feed, because the buffer is moved away here.
            stream->recycle(std::move(**piece));
            // Events completed before an overlong line still go out first.
            for (auto& line : lines)
                if (auto event = parse_line(line)) ready_.push_back(std::move(*event));
            // False means nobody will take further events, so the relay leaves without a message
            // and drops the stream.
            if (!co_await push_ready()) co_return;
            // Looked at only after the push, so that the error follows the events that came before
            // the overlong line. The rest of the body is given up, hence the cancel.
            if (!fed) {
                stream->cancel();
                std::string message = "seed chat SSE read error: " + fed.error().message();
                co_await finish(std::move(message));
                co_return;
            }
        }
        ready_.emplace_back(ChatStreamEnd{});
        (void)co_await push_ready();  // nobody left to tell when it fails
    }

private:
    // Queues `ready_` in order, waiting for room while kChatEventQueue events are queued; false
    // once the receiver is gone.
    asio::awaitable<bool> push_ready() {
        // Were kChatEventQueue 4, with 3 events queued and 6 ready, the first pass would move 1
        // and wait; once a take emptied the queue, the next would move 4 and wait again, and a
        // third would move the last one.
        ChatQueue& q = *guard_.queue;
        std::size_t next = 0;
        while (next < ready_.size()) {
            {
                std::unique_lock lock(q.mu);
                // Checked on every pass, since the receiver can go away between two waits.
                if (q.closed) co_return false;
                const std::size_t before = next;
                while (next < ready_.size() && q.events.size() < kChatEventQueue)
                    q.events.push_back(std::move(ready_[next++]));
                // All events are queued; hand_over() releases the lock before the loop is left.
                if (next == ready_.size()) {
                    q.hand_over(lock);
                    break;
                }
                // Set while the lock is still held, so the next take that removes events sees it
                // and rings.
                q.room_wanted = true;
                // The receiver is woken only when this pass added something. Both branches release
                // the lock, which must not be held over the wait below: the receiver needs it to
                // make room.
                if (next > before)
                    q.hand_over(lock);
                else
                    lock.unlock();
            }
            const auto ex = co_await asio::this_coro::executor;
            // The ring carries no count; the loop goes round and measures the free room again. An
            // error means that the receiver closed the channel, so the remaining events have no
            // taker.
            auto [ec] = co_await q.room.async_receive(async::resume_here_token(ex));
            if (ec) co_return false;
        }
        ready_.clear();
        co_return true;
    }

    // Takes the message by value so that the coroutine owns it while it waits for room. The error
    // is queued before the end, so a receiver that stops at the end has already seen it.
    asio::awaitable<void> finish(std::string message) {
        ready_.emplace_back(ChatTransportError{std::move(message)});
        ready_.emplace_back(ChatStreamEnd{});
        (void)co_await push_ready();  // nobody left to tell when it fails
    }

    // Nothing is returned both for a name that is not known and for a known name whose data is not
    // JSON. The relay then skips the line and the stream goes on.
    static std::optional<ChatStreamEvent> parse_line(const ChatSseData& line) {
        TLOG_DEBUG(kSseTarget, "sse event", {"outbound", kStreamOutbound}, {"event", line.event},
                   {"data_len", line.data.size()}, {"data", redact::redact_text(line.data)});
        auto event = parse_chat_sse_event(line.event, line.data);
        if (!event)
            TLOG_WARN(kSseTarget, "ignored unknown SSE event", {"event", line.event},
                      {"data", redact::redact_text(line.data)});
        return event;
    }

    static asio::awaitable<std::string> error_status_message(net::HttpStream& stream) {
        // A body that cannot be read counts as empty, so the status is still reported.
        auto all = co_await stream.read_all();
        std::string body = all ? text::decode_utf8_lossy(*all) : std::string();
        // An error message from the cloud's envelope is used alone, without the status. A body
        // that is no envelope, or one without a message, falls back to the status and the masked
        // body.
        if (auto env = json::read_detailed<records::Resp<json::Value>>(body); env && env->error_message)
            co_return text::quote_body(*env->error_message);
        co_return status_failure("seed chat SSE", stream.status(), body);
    }

    // Declared first and so destroyed last: the queue is marked as ended after the relay's other
    // members are gone and long after its last push.
    ChatRelayEndGuard guard_;
    ChatSseLineReader reader_;
    std::vector<ChatStreamEvent> ready_;  // parsed, not yet queued
};

// The coroutine takes its request behind a pointer (HACKING.md, coroutine rule 3).
asio::awaitable<void> run_relay(std::shared_ptr<ChatQueue> queue, std::size_t line_cap,
                                std::shared_ptr<Result<net::HttpRequest>> request, net::HttpClient http) {
    // The relay lives in this coroutine's frame, so destroying the frame at any suspension runs
    // its guard and ends the queue.
    ChatRelay relay(std::move(queue), line_cap);
    co_await relay.run(std::move(request), std::move(http));
}

}  // namespace

// Returns at once; the request is opened later by the relay on `ex`. A failed `request` is
// accepted too and comes out as a transport error event.
ChatEventReceiver start_chat_stream(const asio::any_io_executor& ex, Result<net::HttpRequest> request,
                                    net::HttpClient http, std::size_t line_cap) {
    auto impl = std::make_shared<ChatEventReceiver::Impl>(ex);
    auto req = std::make_shared<Result<net::HttpRequest>>(std::move(request));
    // The relay gets the queue and not the impl. Holding the impl would keep it alive from inside
    // its own task, and dropping the receiver would no longer abort the relay.
    impl->relay = async::spawn(ex, kSseTarget, run_relay(impl->queue, line_cap, std::move(req), std::move(http)));
    return ChatEventReceiver(std::move(impl));
}

// Builds the request without sending it. The Result fails only when a header does not pass the
// check.
Result<net::HttpRequest> build_chat_stream_request(const ChatStreamClient& client, std::string_view path,
                                                   const json::Value& body) {
    net::HttpRequest req;
    req.method = "POST";
    req.url = join_url(client.rest_url, path);
    std::string text;
    // A body that cannot be serialized is sent as an empty object and does not fail the build.
    try {
        text = json::write_compact(body);
    } catch (const std::exception&) {
        text = "{}";
    }
    TLOG_DEBUG(kSseTarget, "sse request", {"outbound", kStreamOutbound}, {"method", "POST"}, {"url", req.url},
               {"body_bytes", text.size()}, {"body", redact::redact_body(text, "application/json")});
    req.headers = {{"Content-Type", "application/json"},
                   {"Accept", "text/event-stream"},
                   {"App", "kelm"},
                   {"Language", std::string(i18n::current_ui_locale())},
                   {"Authorization", "Bearer " + client.token}};
    // The token and the locale are put into headers as they come, so each header is checked here
    // and the first bad one fails the build before anything is opened.
    for (const auto& h : req.headers)
        if (auto why = net::check_header(h)) return fail(*why);
    req.body = std::move(text);
    return req;
}

// `client` and `body` are needed only during this call: the request holds its own copy of the text
// and token, and the HTTP client is copied into the relay.
ChatEventReceiver seed_chat_stream_post(const asio::any_io_executor& ex, const ChatStreamClient& client,
                                        std::string_view path, const json::Value& body, std::size_t line_cap) {
    return start_chat_stream(ex, build_chat_stream_request(client, path, body), client.http, line_cap);
}

// A resume is an ordinary stream post whose body names the chat and the branch, so its events
// arrive in the same way as those of a new message.
ChatEventReceiver seed_chat_stream_resume(const asio::any_io_executor& ex, const ChatStreamClient& client,
                                          std::int64_t chat_id, std::string_view branch_name, std::size_t line_cap) {
    json::Value body = json::Value::object();
    body["chatId"] = chat_id;
    body["branchName"] = std::string(branch_name);
    return seed_chat_stream_post(ex, client, kChatResumePath, body, line_cap);
}

// --- active and stop -----------------------------------------------------------------------------

namespace {

// The shared start of the plain calls. They have no body and so no content type; the caller
// appends its query to the URL.
net::HttpRequest chat_stream_call(const ChatStreamClient& client, std::string method, std::string_view path) {
    net::HttpRequest req;
    req.method = std::move(method);
    req.url = join_url(client.rest_url, path);
    req.headers = {{"App", "kelm"},
                   {"Language", std::string(i18n::current_ui_locale())},
                   {"Authorization", "Bearer " + client.token}};
    return req;
}

// The reply with its body decoded, or the step's fixed text ("<what>: request failed",
// "<what>: read body").
asio::awaitable<Result<net::HttpResponse>> send_chat_stream_call(const ChatStreamClient& client,
                                                                 const net::HttpRequest& req, std::string_view what) {
    // `client` and `req` are held by reference across this wait, so callers must await the call
    // directly, as both below do. A non-2xx reply still counts as success here, and the status is
    // left to the caller.
    auto sent = co_await client.http.send(req);
    if (!sent) {
        // The two failures are told apart by comparing the error's text with kBodyReadContext, so
        // a changed text there would turn a failed body read into "request failed".
        if (sent.error().message() == net::kBodyReadContext) co_return fail(fmt::format("{}: read body", what));
        co_return fail(fmt::format("{}: request failed", what));
    }
    // Invalid bytes are replaced so that both the JSON reader and the error texts get valid UTF-8.
    sent->body = text::decode_utf8_lossy(sent->body);
    co_return std::move(*sent);
}

}  // namespace

// `branch_name` is taken by value because the coroutine may outlive a caller's string; `client` is
// a reference and must stay alive until the result is there.
asio::awaitable<Result<records::ChatStreamActiveVo>> check_active_stream(const ChatStreamClient& client,
                                                                         std::int64_t chat_id,
                                                                         std::string branch_name) {
    constexpr std::string_view kWhat = "check_active_stream";
    net::HttpRequest req = chat_stream_call(client, "GET", kChatActivePath);
    req.url = append_query(std::move(req.url), {{"chatId", std::to_string(chat_id)}, {"branchName", branch_name}});
    CO_TRY_LET(auto reply, co_await send_chat_stream_call(client, req, kWhat));
    // The status comes before the envelope, since an error reply may hold any text; that text is
    // quoted in the failure.
    if (reply.status < 200 || reply.status > 299) co_return fail(status_failure(kWhat, reply.status, reply.body));
    auto env = json::read_detailed<records::Resp<records::ChatStreamActiveVo>>(reply.body);
    if (!env) co_return fail(fmt::format("{}: invalid Resp<T>: {}", kWhat, env.error().text()));
    co_return records::into_data(std::move(*env));
}

// Looser than the active check: on a 2xx status it fails only when the body is an envelope that
// reports no success. An empty body passes without being parsed.
asio::awaitable<Result<void>> stop_message_stream(const ChatStreamClient& client, std::int64_t message_id) {
    constexpr std::string_view kWhat = "stop_message_stream";
    net::HttpRequest req = chat_stream_call(client, "PUT", kChatStopPath);
    req.url = append_query(std::move(req.url), {{"id", std::to_string(message_id)}});
    TLOG_DEBUG(kSseTarget, "stop request", {"outbound", kStreamOutbound}, {"method", "PUT"}, {"url", req.url},
               {"message_id", message_id});
    CO_TRY_LET(auto reply, co_await send_chat_stream_call(client, req, kWhat));
    TLOG_DEBUG(kSseTarget, "stop response", {"outbound", kStreamOutbound}, {"status", reply.status},
               {"body_bytes", reply.body.size()});
    if (reply.status < 200 || reply.status > 299) co_return fail(status_failure(kWhat, reply.status, reply.body));
    if (reply.body.empty()) co_return Result<void>{};
    auto env = json::read_detailed<records::Resp<json::Value>>(reply.body);
    // A 2xx body that is no envelope at all still means the cloud took the request.
    if (!env || env->success) co_return Result<void>{};
    // The envelope's own message is preferred. Without one the whole body is quoted, and only then
    // is masking applied.
    co_return fail(
        fmt::format("{} failed: {}", kWhat,
                    text::quote_body(env->error_message ? *env->error_message : redact::redact_secrets(reply.body))));
}

}  // namespace tavik::seed
