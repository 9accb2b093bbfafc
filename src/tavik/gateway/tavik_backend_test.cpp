/*
 * Drives the unified and the cloud backend against a scripted link and compares what they send and
 * what events they give. A test scripts the link, submits a task and drains its event stream on
 * the fixture's io_context, then looks at the requests and subscriptions the link recorded.
 * Scripted answers go to the queue registered under the request id and are dropped when there is
 * none, so a backend must subscribe before it sends. Events and requests are compared as compact
 * JSON text, which makes a null member differ from an absent one.
 */
#include "tavik/gateway/tavik_backend.hpp"

#include <gtest/gtest.h>

#include <map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "tavik/async/task.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/test_support/log_capture.hpp"
#include "tavik/test_support/run_task.hpp"
#include "tavik/test_support/sleep.hpp"

namespace tavik::gateway {
namespace {

namespace asio = boost::asio;

// A link whose every step is scripted; a cloud_agent_task it is handed gets `answers`
// delivered from inside the send, before the send returns.
class ScriptedLink final : public CloudLink {
public:
    std::optional<std::string> offline;     // ensure_online's error
    bool client = true;                     // false: signed out
    std::optional<std::string> send_error;  // the client's send fails with it
    // Handed over in order, and kept afterwards, so one script serves every cloud task sent
    // through this link.
    std::vector<seed::ResponsePayload> answers;
    std::vector<std::string> sent;  // every request handed over, as the frame's text
    // Keyed by request id. An empty map after a run shows that the backend has given up its
    // subscription.
    std::map<std::string, async::QueueSender<seed::ResponsePayload>> subscribers;

    asio::awaitable<Result<void>> ensure_online() override {
        if (offline) co_return fail(*offline);
        co_return Result<void>{};
    }
    asio::awaitable<bool> has_client() override { co_return client; }
    asio::awaitable<std::optional<Result<void>>> send(seed::RequestPayload payload) override {
        // Returns before the request is recorded, so a signed-out send leaves `sent` unchanged,
        // while one refused through send_error is still counted.
        if (!client) co_return std::nullopt;
        sent.push_back(seed::serialize(seed::RequestFrame{payload}));
        if (send_error) co_return Result<void>(fail(*send_error));
        // Only a task request gets the answers. A cancel is recorded and succeeds without any
        // response, so a test delivers the cloud's reaction itself.
        if (auto* task = std::get_if<seed::CloudAgentTaskReq>(&payload))
            for (const seed::ResponsePayload& answer : answers) {
                auto delivering = deliver(task->request_id, answer);
                co_await std::move(delivering);
            }
        co_return Result<void>{};
    }
    async::QueueReceiver<seed::ResponsePayload> subscribe(const asio::any_io_executor& ex,
                                                          const std::string& request_id) override {
        auto [tx, rx] = async::make_queue<seed::ResponsePayload>(ex, kSubscriptionCapacity);
        // A second subscription under the same id takes the place of the first, as the interface
        // requires; a plain insert would keep the old sender.
        subscribers.insert_or_assign(request_id, std::move(tx));
        // A structured binding is not moved implicitly on return, so the move has to be written
        // out.
        return std::move(rx);
    }
    void unsubscribe(const std::string& request_id) override { subscribers.erase(request_id); }

    // The arguments are taken by value so that the coroutine owns them while it is suspended,
    // whatever the caller does with its own.
    asio::awaitable<void> deliver(std::string request_id, seed::ResponsePayload response) {
        auto it = subscribers.find(request_id);
        if (it == subscribers.end()) co_return;
        // Copied out of the map because unsubscribe may erase the entry while the send is
        // suspended, and the iterator would then dangle.
        const async::QueueSender<seed::ResponsePayload> to = it->second;
        auto sending = to.send(std::move(response));
        (void)co_await std::move(sending);  // a task that has ended no longer listens
    }
    // The one request id subscribed now.
    std::string subscribed() const { return subscribers.size() == 1 ? subscribers.begin()->first : ""; }
};

seed::ResponsePayload cloud_event(std::string name, json::Value data) {
    // The first member can stay empty because the scripted link delivers by the id passed to
    // deliver() and does not look inside the payload.
    return seed::CloudAgentEvent{"", std::move(name), std::move(data)};
}

AgentTask make_task(std::optional<json::Value> metadata, std::string content = "do it",
                    std::optional<std::uint64_t> session = std::nullopt) {
    AgentTask task;
    // A new id for each task lets several tasks go through one backend in a loop without being
    // taken for one another.
    task.id = memory::Uuid::v4();
    task.agent = "tavik";
    task.content = std::move(content);
    task.session_id = session;
    task.metadata = std::move(metadata);
    return task;
}

// Every event of a stream up to its end, as {"data","event"} texts.
asio::awaitable<std::vector<std::string>> drain(EventReceiver rx) {
    // Ends only when recv() gives none, which is the closed stream. A task that never closes its
    // stream would therefore keep the test waiting instead of failing a comparison.
    std::vector<std::string> out;
    while (true) {
        std::optional<records::AgentEvent> event = co_await rx.recv();
        if (!event) co_return out;
        out.push_back(json::write_compact(records::write_agent_event(*event)));
    }
    co_return out;
}

class TavikBackendTest : public ::testing::Test {
protected:
    std::vector<std::string> run(AgentBackend& backend, AgentTask task) {
        // The coroutine reads its captures through the closure, a temporary that lives until the
        // whole expression ends. That is long enough, because run_task returns only with the
        // coroutine's result.
        return test_support::run_task(io_, [&]() -> asio::awaitable<std::vector<std::string>> {
            auto submitting = backend.submit_task(std::move(task));
            auto submitted = co_await std::move(submitting);
            // The ASSERT macros contain a plain return, which a coroutine may not have, so the
            // failure is recorded here and the next line leaves before the result is dereferenced.
            EXPECT_TRUE(submitted);
            if (!submitted) co_return std::vector<std::string>{};
            auto draining = drain(std::move(*submitted));
            co_return co_await std::move(draining);
        }());
    }

    asio::io_context io_;
    // Shared with the backend under test, so a test can change the script and read the records
    // after the backend has taken its pointer.
    std::shared_ptr<ScriptedLink> link_ = std::make_shared<ScriptedLink>();
};

// The prefix with nothing behind it is the shortest device id that still routes to the cloud.
const json::Value kCloud = {{"device_id", "cloud-"}};

// Checks the routing function and then the route a submitted task really takes: a cloud task adds
// one request to the link, a native one adds none and ends in the missing-provider error.
TEST_F(TavikBackendTest, RoutesOnACloudDeviceIdAndAnswersNativeTasksWithTheMissingProvider) {
    struct Case {
        std::optional<json::Value> metadata;
        bool cloud;
    };
    // The native rows each miss one condition: the letter case, the hyphen, a string value, an
    // object around it (an array and a bare string), the right key, or any metadata at all.
    const Case cases[] = {
        {kCloud, true},
        {json::Value{{"device_id", "cloud-box-1"}, {"model", "m"}}, true},
        {json::Value{{"device_id", "Cloud-x"}}, false},
        {json::Value{{"device_id", "cloud"}}, false},
        {json::Value{{"device_id", 5}}, false},
        {json::Value::array({"cloud-"}), false},
        {json::Value("cloud-"), false},
        {json::Value{{"model", "cloud-"}}, false},
        {std::nullopt, false},
    };
    // "done" is terminal, so this single answer is enough to close the stream of each cloud row.
    link_->answers = {cloud_event("done", json::Value::object())};
    TavikBackend backend(link_);
    for (const Case& c : cases) {
        const std::string shown = c.metadata ? json::write_compact(*c.metadata) : "none";
        EXPECT_EQ(routes_to_cloud(c.metadata), c.cloud) << shown;
        // The link is shared by all rows and its list keeps growing, so each row compares with the
        // count before it.
        const std::size_t sent_before = link_->sent.size();
        AgentTask task = make_task(c.metadata);
        // Read before the task is moved away, because the native error event carries this id.
        const std::string task_id = task.id.to_string();
        const std::vector<std::string> events = run(backend, std::move(task));
        if (c.cloud) {
            EXPECT_EQ(link_->sent.size(), sent_before + 1) << shown;
            EXPECT_EQ(events, std::vector<std::string>{R"({"data":{},"event":"task_completed"})"}) << shown;
        } else {
            EXPECT_EQ(link_->sent.size(), sent_before) << shown;
            EXPECT_EQ(events, (std::vector<std::string>{
                                  R"({"data":"Task started...","event":"text_delta"})",
                                  R"({"data":{"message":"Failed to create agent: No ModelProvider configured. )"
                                  R"(Please configure a model provider (e.g., OpenAI, Anthropic) in the agent )"
                                  R"(settings.","task_id":")" +
                                      task_id + R"("},"event":"error"})"}))
                << shown;
        }
    }
}

TEST_F(TavikBackendTest, TheCloudRequestCarriesOnlyTheMembersTheTaskHas) {
    struct Case {
        std::optional<json::Value> metadata;
        std::optional<std::uint64_t> session;
        std::string payload_tail;  // after "content"
    };
    // Members of the wrong type are left out, not converted: model 5 and device_id 1 both vanish.
    // Session 0 is still written as "sessionId":0, because only an empty optional means that there
    // is no session.
    const Case cases[] = {
        {json::Value{{"model", "m1"}, {"device_id", "cloud-a"}}, 7,
         R"(,"sessionId":7,"deviceId":"cloud-a","model":"m1")"},
        {json::Value{{"device_id", "cloud-a"}, {"model", 5}}, std::nullopt, R"(,"deviceId":"cloud-a")"},
        {json::Value{{"device_id", 1}, {"model", "m"}}, 0, R"(,"sessionId":0,"model":"m")"},
        {json::Value::array(), std::nullopt, ""},
        {std::nullopt, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        // Calls the request builder directly, so rows that would never route to the cloud, such as
        // a numeric device_id, can be checked too.
        const seed::CloudAgentTaskReq req = cloud_task_request(make_task(c.metadata, "a \"b\"", c.session), "r-1");
        EXPECT_EQ(seed::serialize(seed::RequestFrame{req}),
                  R"({"type":"REQUEST","payload":{"action":"cloud_agent_task","requestId":"r-1","content":"a \"b\"")" +
                      c.payload_tail + "}}");
    }

    // The submitted request is sent under a fresh request id that the subscription shares.
    TavikBackend backend(link_);
    link_->answers = {cloud_event("text_delta", "hi"), cloud_event("done", nullptr)};
    EXPECT_EQ(run(backend, make_task(json::Value{{"device_id", "cloud-a"}}, "x", 3)),
              (std::vector<std::string>{R"({"data":"hi","event":"text_delta"})",
                                        R"({"data":null,"event":"task_completed"})"}));
    // Stops the test here if nothing was sent, since the lines below index the first request.
    ASSERT_EQ(link_->sent.size(), 1u);
    const json::Value frame = *json::parse_value(link_->sent[0]);
    const std::string request_id = frame["payload"]["requestId"];
    // The id differs from task to task, so only its length is fixed; its value is read back from
    // the frame to build the expected text.
    EXPECT_EQ(request_id.size(), 15u);
    EXPECT_EQ(link_->sent[0], R"({"type":"REQUEST","payload":{"action":"cloud_agent_task","requestId":")" + request_id +
                                  R"(","content":"x","sessionId":3,"deviceId":"cloud-a"}})");
    EXPECT_TRUE(link_->subscribers.empty());
}

TEST(CloudResponseMapping, EachResponseAsTheEventItGives) {
    struct Case {
        seed::ResponsePayload response;
        std::optional<std::string> event;  // none: skipped
        bool terminal;
    };
    const json::Value data{{"n", 1}};
    // A text_delta takes its text from a string or from a string under "text", and anything else
    // gives "". Names match by exact case: "Done" is no end but an unknown name, shown as the text
    // "[Done] {}". The two resume failures become terminal errors that keep the original data, and
    // the last three responses give no event.
    const Case cases[] = {
        {cloud_event("text_delta", "hi"), R"({"data":"hi","event":"text_delta"})", false},
        {cloud_event("text_delta", {{"text", "hi"}}), R"({"data":"hi","event":"text_delta"})", false},
        {cloud_event("text_delta", {{"text", 5}}), R"({"data":"","event":"text_delta"})", false},
        {cloud_event("text_delta", nullptr), R"({"data":"","event":"text_delta"})", false},
        {cloud_event("device_preparing", data), R"({"data":{"n":1},"event":"device_preparing"})", false},
        {cloud_event("device_ready", data), R"({"data":{"n":1},"event":"device_ready"})", false},
        {cloud_event("tool_start", data), R"({"data":{"n":1},"event":"tool_call_start"})", false},
        {cloud_event("tool_done", data), R"({"data":{"n":1},"event":"tool_call_done"})", false},
        {cloud_event("tool_executed", data), R"({"data":{"n":1},"event":"tool_executed"})", false},
        {cloud_event("done", data), R"({"data":{"n":1},"event":"task_completed"})", true},
        {cloud_event("complete", data), R"({"data":{"n":1},"event":"task_completed"})", true},
        {cloud_event("task_completed", data), R"({"data":{"n":1},"event":"task_completed"})", true},
        {cloud_event("task_cancelled", data), R"({"data":{"n":1},"event":"task_cancelled"})", true},
        {cloud_event("error", data), R"({"data":{"n":1},"event":"error"})", true},
        {cloud_event("Done", json::Value::object()), R"({"data":"[Done] {}","event":"text_delta"})", false},
        {cloud_event("x", nullptr), R"({"data":"[x] null","event":"text_delta"})", false},
        {cloud_event("not_found", data),
         R"({"data":{"data":{"n":1},"error":"not_found","message":"Resume failed: not_found"},"event":"error"})", true},
        {cloud_event("buffer_truncated", nullptr),
         R"({"data":{"data":null,"error":"buffer_truncated","message":"Resume failed: buffer_truncated"},"event":"error"})",
         true},
        {seed::ChatErrorPayload{"r", "quota", "Out of credit"},
         R"({"data":{"error":"quota","message":"Out of credit"},"event":"error"})", true},
        {seed::ChatChunk{"r", "x", std::nullopt}, std::nullopt, false},
        {seed::ChatCompletionDone{"r", 1, 2, std::nullopt, std::nullopt}, std::nullopt, false},
        {seed::ApprovalResult{"a", true, std::nullopt}, std::nullopt, false},
    };
    for (const Case& c : cases) {
        const std::optional<CloudEvent> got = map_cloud_response(c.response);
        // Ends the test on a mismatch, so the dereferences below always have both values. For a
        // skipped response there is no terminal flag to compare.
        ASSERT_EQ(got.has_value(), c.event.has_value()) << c.event.value_or("skipped");
        if (!got) continue;
        EXPECT_EQ(json::write_compact(records::write_agent_event(got->event)), *c.event);
        EXPECT_EQ(got->terminal, c.terminal) << *c.event;
    }
}

TEST_F(TavikBackendTest, EveryEndOfACloudTaskClosesItsStreamAndItsSubscription) {
    struct Case {
        const char* name;
        std::function<void(ScriptedLink&)> script;
        std::vector<std::string> events;
        std::size_t sent;
    };
    // The rows fail one step later each time: before anything is sent, at a missing client, at a
    // refused send, and in the wait for an answer. The `sent` count tells these apart, being 0 for
    // the first two and 1 from the refused send on.
    const Case cases[] = {
        {"link down",
         [](ScriptedLink& l) { l.offline = "seed connect failed: Request timeout"; },
         {R"({"data":{"message":"seed offline: seed connect failed: Request timeout"},"event":"error"})"},
         0},
        {"signed out meanwhile",
         [](ScriptedLink& l) { l.client = false; },
         {R"({"data":{"message":"Seed server not connected"},"event":"error"})"},
         0},
        {"send refused",
         [](ScriptedLink& l) { l.send_error = "WebSocket error: broken pipe"; },
         {R"({"data":{"message":"Failed to send task to seed: WebSocket error: broken pipe"},"event":"error"})"},
         1},
        {"idle limit",
         [](ScriptedLink&) {},
         {R"({"data":{"message":"Cloud task timeout after 5 minutes"},"event":"error"})"},
         1},
        {"terminal after skipped ones",
         [](ScriptedLink& l) {
             // The chunk gives no event, tool_start gives one, and the chat error ends the task,
             // so the text_delta behind it must not appear.
             l.answers = {seed::ChatChunk{"r", "x", std::nullopt}, cloud_event("tool_start", nullptr),
                          seed::ChatErrorPayload{"r", "e", "m"}, cloud_event("text_delta", "late")};
         },
         {R"({"data":null,"event":"tool_call_start"})", R"({"data":{"error":"e","message":"m"},"event":"error"})"},
         1},
    };
    for (const Case& c : cases) {
        // A new link for each row keeps one script and its recorded requests out of the next.
        auto link = std::make_shared<ScriptedLink>();
        c.script(*link);
        // Short enough for the idle row to finish quickly. The timeout message is fixed text, so
        // it speaks of 5 minutes whatever limit is set here.
        TavikCloudBackend backend(link, std::chrono::milliseconds(50));
        EXPECT_EQ(run(backend, make_task(kCloud)), c.events) << c.name;
        EXPECT_EQ(link->sent.size(), c.sent) << c.name;
        // Holds for the rows that fail early as well as for those that had a subscription to give
        // up.
        EXPECT_TRUE(link->subscribers.empty()) << c.name;
    }
}

TEST_F(TavikBackendTest, AnySkippedResponseRestartsTheIdleWait) {
    TavikCloudBackend backend(link_, std::chrono::milliseconds(2000));
    auto events = test_support::run_task(io_, [&]() -> asio::awaitable<std::vector<std::string>> {
        auto submitting = backend.submit_task(make_task(kCloud));
        auto submitted = co_await std::move(submitting);
        // Two gaps of 1.2 s: the task outlives the 2 s limit only because the chunk restarted it.
        const asio::any_io_executor ex = co_await asio::this_coro::executor;
        // Runs beside the drain, which would otherwise wait with nobody delivering. The link is a
        // parameter and not a capture, because parameters are kept in the coroutine's frame while
        // the closure is gone after this statement.
        async::spawn(ex, "test", [](std::shared_ptr<ScriptedLink> link) -> asio::awaitable<void> {
            co_await test_support::sleep_ms(1200);
            auto chunk = link->deliver(link->subscribed(), seed::ChatChunk{"r", "x", std::nullopt});
            co_await std::move(chunk);
            co_await test_support::sleep_ms(1200);
            // Sent about 2.4 s after the start, which is past 2 s counted from the submission but
            // only 1.2 s after the chunk.
            auto done = link->deliver(link->subscribed(), cloud_event("done", nullptr));
            co_await std::move(done);
        }(link_));
        auto draining = drain(std::move(*submitted));
        co_return co_await std::move(draining);
    }());
    // The chunk leaves no trace in the stream, and there is no timeout error before the end.
    EXPECT_EQ(events, std::vector<std::string>{R"({"data":null,"event":"task_completed"})"});
}

TEST_F(TavikBackendTest, CancelNamesTheRunningTaskByItsOwnRequestId) {
    TavikBackend backend(link_);
    test_support::LogCapture log;
    test_support::run_task(io_, [&]() -> asio::awaitable<void> {
        AgentTask task = make_task(kCloud);
        // Copied before the move, because the cancels below name the task by it.
        const memory::Uuid task_id = task.id;
        auto submitting = backend.submit_task(std::move(task));
        auto submitted = co_await std::move(submitting);
        EXPECT_TRUE(submitted);
        // Let the pump send its request and subscribe.
        while (link_->sent.empty()) co_await test_support::sleep_ms(1);
        // Taken from the subscription, so the cancel below is compared with the id the task really
        // listens on.
        const std::string request_id = link_->subscribed();
        const Result<void> cancel_sent = co_await backend.cancel_task(task_id);
        EXPECT_TRUE(cancel_sent);
        EXPECT_EQ(link_->sent.back(), R"({"type":"REQUEST","payload":{"action":"cloud_agent_cancel","requestId":")" +
                                          request_id + R"("}})");
        // The task goes on until the cloud ends it.
        auto cancelled = link_->deliver(request_id, cloud_event("task_cancelled", nullptr));
        co_await std::move(cancelled);
        auto draining = drain(std::move(*submitted));
        const std::vector<std::string> events = co_await std::move(draining);
        // The cancel adds no event of its own; the stream holds only the one the cloud delivered.
        EXPECT_EQ(events, std::vector<std::string>{R"({"data":null,"event":"task_cancelled"})"});

        // Unknown (or ended) tasks get a fresh id; the caller sees success, even when the link refuses.
        link_->send_error = "WebSocket error: x";
        // The link records a request before refusing it, so the cancel can still be read from
        // `sent` below.
        const Result<void> cancel_refused_ok = co_await backend.cancel_task(task_id);
        EXPECT_TRUE(cancel_refused_ok);
        const json::Value last = *json::parse_value(link_->sent.back());
        EXPECT_EQ(last["payload"]["action"], "cloud_agent_cancel");
        EXPECT_NE(last["payload"]["requestId"], request_id);
        // Without a client the send gives none and records nothing, so this last cancel shows only
        // in the log checked below.
        link_->client = false;
        const Result<void> cancel_signed_out_ok = co_await backend.cancel_task(task_id);
        EXPECT_TRUE(cancel_signed_out_ok);
    }());
    const std::string out = log.finish();
    EXPECT_NE(out.find("Cannot cancel: seed client not connected"), std::string::npos) << out;
    // One line for each of the three cancels, so the native agent is asked even for a cloud task
    // and even after the cloud side failed.
    EXPECT_EQ(log.lines_with("cancel native task not yet implemented").size(), 3u) << out;
}

TEST_F(TavikBackendTest, StartAndStopRunBothAndNeverLookAtTheFlag) {
    TavikBackend backend(link_);
    const AgentCapabilities caps = backend.capabilities();
    EXPECT_EQ(caps.tools, (std::vector<std::string>{"file_tool", "shell_tool", "git_tool"}));
    EXPECT_EQ(caps.max_tokens, 16384u);
    EXPECT_TRUE(caps.streaming && caps.tool_use && caps.multi_turn && caps.requires_approval);
    test_support::LogCapture log;
    test_support::run_task(io_, [&]() -> asio::awaitable<void> {
        // Stopping a backend that was never started succeeds and leaves the flag false.
        const Result<void> stopped_unstarted = co_await backend.stop();
        EXPECT_TRUE(stopped_unstarted);
        EXPECT_FALSE(backend.is_running());
        // Being signed out does not make the start fail; it only leaves the warning looked for at
        // the end.
        link_->client = false;
        const Result<void> started = co_await backend.start();
        EXPECT_TRUE(started);
        EXPECT_TRUE(backend.is_running());
        const Result<void> stopped = co_await backend.stop();
        EXPECT_TRUE(stopped);
        EXPECT_FALSE(backend.is_running());
    }());
    const std::string out = log.finish();
    // A missing text gives npos, the largest value, so an absent native line fails the order
    // checks below.
    const auto at = [&](std::string_view text, std::size_t from = 0) { return out.find(text, from); };
    // Finds the first occurrence of each text, which for the stop lines comes from the stop before
    // any start.
    EXPECT_LT(at("stopping native agent"), at("Stopping Tavik Cloud Agent"));
    EXPECT_LT(at("starting native agent"), at("Starting Tavik Cloud Agent"));
    EXPECT_NE(at("Seed client not initialized, cloud agent may not function until connected"), std::string::npos);
}

}  // namespace
}  // namespace tavik::gateway
