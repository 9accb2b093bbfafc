/*
 * Runs each task as a spawned coroutine that posts it to the agent server, cuts the reply into
 * blocks and sends the parsed events through a bounded queue, whose receiving end the submitter
 * gets at once. Bytes go through the UTF-8 decoder, then a text buffer, then the block parser.
 * Failures of a submitted task therefore arrive as error events in the queue, not as a failed
 * result of the submission. The backend keeps the task handles under a mutex so that a shutdown
 * can abort them and wait for a limited time.
 */
#include "tavik/gateway/acp.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavik/async/task.hpp"
#include "tavik/build_info.hpp"
#include "tavik/json/value.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/log/log.hpp"
#include "tavik/net/outbound_log.hpp"
#include "tavik/text/ascii.hpp"
#include "tavik/text/body_quote.hpp"
#include "tavik/text/http_status.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::gateway {
namespace asio = boost::asio;
using records::AgentEvent;
using records::AgentEventKind;

// Every event below is named before it is sent (HACKING.md, coroutine rule 1).
namespace {
constexpr std::string_view kAcpTarget = "tavik::gateway";
constexpr std::string_view kAcpLabel = "acp";
constexpr std::size_t kAcpEventCapacity = 100;

// Redirects count as failures here: 204 passes, 302 does not.
bool is_success(int status) { return status >= 200 && status <= 299; }

json::Value message_data(std::string message) {
    json::Value data = json::Value::object();
    data["message"] = std::move(message);
    return data;
}

// All five keys are present in each request: an absent session id or absent metadata is written as
// null, not left out.
std::string task_body(const AgentTask& task) {
    json::Value body = json::Value::object();
    body["task_id"] = task.id.to_string();
    body["content"] = task.content;
    body["session_id"] = task.session_id ? json::Value(*task.session_id) : json::Value();
    body["stream"] = true;
    body["metadata"] = task.metadata ? *task.metadata : json::Value();
    return json::write_compact(body);
}

// Waits for the tasks one after another. Since they all run meanwhile, the total is about the time
// of the slowest, not the sum. The vector is taken by value so that the coroutine holds its own
// handles while suspended.
asio::awaitable<void> wait_all(std::vector<async::TaskHandle> tasks) {
    for (const auto& t : tasks) {
        auto ended = t.wait();
        co_await std::move(ended);
    }
}

// What one task needs, held by value: the spawned coroutine outlives the submitting call and
// refers to no member of the backend.
struct AcpRun {
    AgentTask task;
    std::string base_url;
    net::HttpClient http;
    EventSender events;
};

// Ends on a failed request, a refused status, a read error, a terminal event, a receiver that is
// gone, or the end of the stream. Except when the receiver is gone, it sends or tries to send a
// completed or error event last.
asio::awaitable<void> run_acp_task(AcpRun run) {
    net::HttpRequest req{.method = "POST", .url = run.base_url + "/api/v1/tasks"};
    req.headers.push_back({"Content-Type", "application/json"});
    req.headers.push_back({"Accept", "text/event-stream"});
    req.body = task_body(run.task);
    net::log_outbound_request(kAcpLabel, req);
    auto opened = co_await run.http.open(std::move(req));
    if (!opened) {
        TLOG_ERROR(kAcpTarget, "failed to submit task to acp", {"agent", "acp"}, {"error", opened.error()});
        AgentEvent failed = AgentEvent::of(AgentEventKind::Error,
                                           message_data("ACP request failed: " + opened.error().message()));
        (void)co_await run.events.send(std::move(failed));  // the task ends either way
        co_return;
    }
    std::unique_ptr<net::HttpStream> stream = std::move(*opened);
    const int status = stream->status();
    if (!is_success(status)) {
        auto all = co_await stream->read_all();
        // If the body can't be read, the error event still goes out with the status and an empty
        // quote.
        std::string body = all ? std::move(*all) : std::string();
        const std::string quoted = text::quote_body(text::decode_utf8_lossy(body));
        TLOG_ERROR(kAcpTarget, "acp task submission failed", {"agent", "acp"}, {"status", status}, {"body", quoted});
        AgentEvent refused = AgentEvent::of(AgentEventKind::Error,
                                            message_data("ACP returned " + text::status_text(status) + ": " + quoted));
        (void)co_await run.events.send(std::move(refused));  // the task ends either way
        co_return;
    }
    // Both outlive a single piece, because the network may cut the stream inside a character or
    // inside a block.
    Utf8PieceDecoder decoder;
    std::string buffer;
    for (;;) {
        // There are three outcomes: an error, an empty optional at the end of the stream, or more
        // bytes.
        auto piece = co_await stream->next();
        if (!piece) {
            TLOG_ERROR(kAcpTarget, "error reading acp sse stream", {"agent", "acp"}, {"error", piece.error()});
            AgentEvent broken = AgentEvent::of(AgentEventKind::Error,
                                               message_data("SSE stream error: " + piece.error().message()));
            (void)co_await run.events.send(std::move(broken));  // the task ends either way
            co_return;
        }
        if (!*piece) break;
        buffer += decoder.decode(**piece);
        std::size_t sep;
        // One piece may complete several blocks, so the buffer is drained before the next read.
        // For "data: a\n\ndata: b" the separator is at 7, the block is "data: a", nine characters
        // are erased and "data: b" waits for its blank line.
        while ((sep = buffer.find("\n\n")) != std::string::npos) {
            std::string block = buffer.substr(0, sep);
            buffer.erase(0, sep + 2);
            auto event = parse_acp_sse_block(block);
            if (!event) continue;
            // Worked out before the send, which moves the event away.
            const bool terminal = event->kind == AgentEventKind::TaskCompleted || event->kind == AgentEventKind::Error;
            if (!co_await run.events.send(std::move(*event))) co_return;  // the receiver is gone
            // Later blocks are dropped, even those already in the buffer, so nothing follows a
            // terminal event.
            if (terminal) co_return;
        }
    }
    // What is left without a closing blank line is no event.
    TLOG_DEBUG(kAcpTarget, "acp sse stream ended", {"agent", "acp"});
    // The server closed the stream without a terminal event. A clean end counts as completion, so
    // the receiver still gets one.
    json::Value done = json::Value::object();
    done["summary"] = "ACP task stream completed";
    AgentEvent ended = AgentEvent::of(AgentEventKind::TaskCompleted, std::move(done));
    (void)co_await run.events.send(std::move(ended));  // the task ends either way
}
}  // namespace

// Reads the lines first, then maps the event name to a kind. A prefix must include the space after
// its colon: "data:x" and "event:done" are ignored, as are comments and other fields. Names are
// matched with their case, so "Done" is not "done".
std::optional<AgentEvent> parse_acp_sse_block(std::string_view block) {
    std::string name;
    std::string data;
    while (true) {
        // On the last line nl is npos, and substr then takes all that is left.
        auto nl = block.find('\n');
        std::string_view line = block.substr(0, nl);
        // A CR before a LF is part of the line end; the block's last line keeps its own.
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with("event: ")) {
            // A later event line replaces an earlier name.
            name = std::string(text::trim(line.substr(7), text::kAsciiSpace));
        } else if (line.starts_with("data: ")) {
            // Several data lines are joined by newlines: "a" and "b" give "a\nb". An empty first
            // data line leaves no newline behind, since the test is on the text gathered so far.
            if (!data.empty()) data += '\n';
            data.append(line.substr(6));
        }
        if (nl == std::string_view::npos) break;
        block.remove_prefix(nl + 1);
    }
    if (data.empty()) return std::nullopt;

    json::Value value;
    // Any valid JSON is kept as it is, even a bare 42. Text that doesn't parse is wrapped, so
    // hello becomes {"text":"hello"} and the delta branch below finds it under "text".
    if (auto parsed = json::parse_value(data))
        value = std::move(*parsed);
    else {
        value = json::Value::object();
        value["text"] = data;
    }
    // Gives a pointer into `value`, or null when it is not an object, the key is missing or the
    // member is not a string. The pointer must not be used once `value` has been changed or moved.
    auto string_member = [&](const char* key) -> const std::string* {
        if (!value.is_object()) return nullptr;
        auto it = value.find(key);
        return it != value.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    if (name == "done" || name == "complete") return AgentEvent::of(AgentEventKind::TaskCompleted, std::move(value));
    if (name == "error") {
        // The agent's error text reaches every local client and the logs: its size is not its own to set.
        for (const char* key : {"message", "text"})
            if (const std::string* t = string_member(key)) value[key] = text::quote_body(*t);
        return AgentEvent::of(AgentEventKind::Error, std::move(value));
    }
    if (name == "tool_start" || name == "tool_call_start")
        return AgentEvent::of(AgentEventKind::ToolCallStart, std::move(value));
    if (name == "tool_done" || name == "tool_call_done")
        return AgentEvent::of(AgentEventKind::ToolCallDone, std::move(value));
    // "text" wins over "delta". If neither is a string, the raw data is the delta: {"text":5} is
    // passed on as that very text.
    if (name.empty() || name == "delta" || name == "text_delta") {
        if (const std::string* t = string_member("text")) return AgentEvent::text_delta(*t);
        if (const std::string* d = string_member("delta")) return AgentEvent::text_delta(*d);
        return AgentEvent::text_delta(std::move(data));
    }
    // An unknown name is shown rather than dropped: status with data 42 becomes "[status] 42".
    return AgentEvent::text_delta("[" + name + "] " + data);
}

// The carried bytes go in front of the new piece. With "a\xC3" the result is "a" and C3 is
// carried; a next piece of "\xA9" then completes the é.
std::string Utf8PieceDecoder::decode(std::string_view piece) {
    std::string bytes = std::move(carry_);
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    carry_.clear();
    bytes.append(piece);
    // Hold back a character that is begun but not finished.
    const std::size_t tail = text::incomplete_utf8_tail(bytes);
    // The tail is copied out before the resize below cuts it off.
    carry_ = bytes.substr(bytes.size() - tail);
    bytes.resize(bytes.size() - tail);
    return text::decode_utf8_lossy(bytes);
}

AcpBackend::AcpBackend(const asio::any_io_executor& ex, AcpOptions options)
    : AgentBackendBase("acp", {.tools = {},
                               .max_tokens = 4096,
                               .streaming = true,
                               .tool_use = false,
                               .multi_turn = true,
                               .requires_approval = false}),
      base_url_(options.base_url.empty() ? std::string(build::kAcpBaseUrl) : std::move(options.base_url)),
      health_timeout_(options.health_timeout),
      http_(net::HttpClient::create(ex, {.no_proxy = true})),
      stop_limit_(options.stop_limit) {}

// A failed health check is logged and not returned: the result is a success in each case, and
// running_ is set either way.
asio::awaitable<Result<void>> AcpBackend::start() {
    TLOG_INFO(kAcpTarget, "starting acp agent", {"agent", "acp"}, {"url", base_url_});
    net::HttpRequest req{.method = "GET", .url = base_url_ + "/health"};
    // Bounds the health check alone. The task request sets no total timeout, since its stream may
    // stay open for long.
    req.total_timeout = health_timeout_;
    net::log_outbound_request(kAcpLabel, req);
    auto reply = co_await http_.send(std::move(req));
    if (!reply) {
        TLOG_WARN(kAcpTarget, "acp agent health check failed (starting anyway)", {"agent", "acp"},
                  {"error", reply.error()});
    } else {
        net::log_outbound_response(kAcpLabel, "GET", base_url_ + "/health", *reply);
        if (is_success(reply->status))
            TLOG_INFO(kAcpTarget, "acp agent health check passed", {"agent", "acp"});
        else
            TLOG_WARN(kAcpTarget, "acp agent health check non-success", {"agent", "acp"}, {"status", reply->status});
    }
    running_ = true;
    TLOG_INFO(kAcpTarget, "acp agent started", {"agent", "acp"});
    co_return Result<void>{};
}

asio::awaitable<Result<void>> AcpBackend::stop() {
    TLOG_INFO(kAcpTarget, "stopping acp agent", {"agent", "acp"});
    running_ = false;  // tasks under way go on
    TLOG_INFO(kAcpTarget, "acp agent stopped", {"agent", "acp"});
    co_return Result<void>{};
}

// Returns the receiver without waiting for the server's answer.
asio::awaitable<Result<EventReceiver>> AcpBackend::submit_task(AgentTask task) {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = async::make_queue<AgentEvent>(ex, kAcpEventCapacity);
    TLOG_INFO(kAcpTarget, "submitting task to acp agent", {"agent", "acp"}, {"task_id", task.id.to_string()});
    async::TaskHandle handle = async::spawn(ex, kAcpTarget,
                                            run_acp_task(AcpRun{std::move(task), base_url_, http_, std::move(tx)}));
    {
        // The lock's block contains no co_await, so the mutex is not held across a suspension.
        // Ended tasks are dropped at each submission, which keeps the list from growing with the
        // number of tasks ever run.
        std::lock_guard lock(tasks_mu_);
        std::erase_if(tasks_, [](const async::TaskHandle& t) { return t.finished(); });
        tasks_.push_back(std::move(handle));
    }
    co_return std::move(rx);
}

// The handles are swapped out under the lock and awaited without it. A task submitted after the
// swap lands in the emptied list and is not stopped by this call.
asio::awaitable<void> AcpBackend::stop_tasks() {
    std::vector<async::TaskHandle> tasks;
    {
        std::lock_guard lock(tasks_mu_);
        tasks.swap(tasks_);
    }
    std::erase_if(tasks, [](const async::TaskHandle& t) { return t.finished(); });
    if (tasks.empty()) co_return;
    TLOG_INFO(kAcpTarget, "stopping acp tasks", {"agent", "acp"}, {"count", tasks.size()});
    // All are aborted before the first wait, so they wind down together and share one limit.
    for (const auto& t : tasks) t.abort();
    // A stream whose peer has frozen ends at its cancellation; the limit is for one that does not.
    using namespace asio::experimental::awaitable_operators;
    const auto ex = co_await asio::this_coro::executor;
    asio::steady_timer limit(ex, stop_limit_);
    auto all_ended = wait_all(tasks);
    auto expiry = limit.async_wait(asio::use_awaitable);
    // Whichever finishes first cancels the other: index 0 means the tasks ended, index 1 that the
    // timer did. On expiry the call logs a warning and returns without waiting further.
    auto first = co_await (std::move(all_ended) || std::move(expiry));
    if (first.index() == 1) TLOG_WARN(kAcpTarget, "acp tasks did not stop in time", {"agent", "acp"});
}

// Asks the server to cancel and leaves the local stream alone, which goes on until it ends by
// itself. A request that fails outright is returned as an error, while a non-success status is
// logged and the result is still a success.
asio::awaitable<Result<void>> AcpBackend::cancel_task(memory::Uuid task_id) {
    const std::string id = task_id.to_string();
    TLOG_WARN(kAcpTarget, "cancelling acp task", {"agent", "acp"}, {"task_id", id});
    net::HttpRequest req{.method = "DELETE", .url = base_url_ + "/api/v1/tasks/" + id};
    net::log_outbound_request(kAcpLabel, req);
    // Copied because the send below moves the request away, and the response log still needs the
    // URL.
    const std::string url = req.url;
    CO_TRY_LET(net::HttpResponse reply, co_await http_.send(std::move(req)));
    net::log_outbound_response(kAcpLabel, "DELETE", url, reply);
    if (is_success(reply.status))
        TLOG_INFO(kAcpTarget, "acp task cancelled", {"agent", "acp"}, {"task_id", id});
    else
        TLOG_WARN(kAcpTarget, "acp cancel request failed", {"agent", "acp"}, {"task_id", id}, {"status", reply.status});
    co_return Result<void>{};
}

}  // namespace tavik::gateway
