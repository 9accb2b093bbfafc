/*
 * Carries one frontend tool call from the captured request to the posted answer.
 * `run_frontend_tool` filters out calls that lack an id, reads the geolocation setting, chooses
 * the host and hands over to `answer_frontend_tool`, which puts the host behind a confirming
 * executor and lets the tools library dispatch the call. The resulting JSON goes to
 * `post_tool_result` together with the ids of the request. A tool's own failure is part of that
 * JSON and is posted like any other answer; a failed post ends in the log.
 */
#include "tavik/chat_client/frontend_tools.hpp"

#include "tavik/async/blocking.hpp"
#include "tavik/daemon_client/client.hpp"
#include "tavik/log/log.hpp"

namespace tavik::chat_client {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kToolTarget = "tavik::cli::chat_tui::app::frontend_tool";

// The library's executor over the terminal's operations: the dispatch has read the arguments,
// the host takes what a terminal can use of them.
class HostExecutor final : public tools::FrontendToolExecutor {
public:
    // Keeps a reference only, so the host must live until the last operation started here has
    // finished.
    explicit HostExecutor(ToolHost& host) : host_(host) {}

    asio::awaitable<Result<json::Value>> geolocation(records::GeolocationArgs args) override {
        auto run = host_.geolocation(args.timeout_ms);
        co_return co_await std::move(run);
    }
    // The arguments are ignored: the host's voice input takes none.
    asio::awaitable<Result<json::Value>> voice_input(records::VoiceInputArgs) override {
        auto run = host_.voice_input();
        co_return co_await std::move(run);
    }
    asio::awaitable<Result<json::Value>> file_read(records::FileReadArgs args) override {
        auto run = host_.file_read(std::move(args.prompt));
        co_return co_await std::move(run);
    }

private:
    ToolHost& host_;
};

}  // namespace

asio::awaitable<json::Value> answer_frontend_tool(ToolHost& host, tools::ConfirmTool confirm, std::string tool_name,
                                                  std::string arguments) {
    // Both executors live in this coroutine's frame and last until the dispatch is done.
    // `executor` is declared first, so it is destroyed after the `guarded` built on it.
    HostExecutor executor(host);
    tools::ConfirmingExecutor guarded(executor, std::move(confirm));
    // Only the name and the arguments matter for the dispatch; the ids sent to the daemon come
    // from the request, in `post_tool_result`.
    registry::FrontendToolCall call{std::move(tool_name), std::move(arguments), {}, 0};
    auto dispatching = tools::dispatch_frontend_tool(guarded, std::move(call));
    registry::FrontendToolResult answer = co_await std::move(dispatching);
    co_return std::move(answer.result);
}

asio::awaitable<Result<void>> post_tool_result(const ChatApi& api, const FrontendToolRequest& call,
                                               const json::Value& result) {
    json::Value body = json::Value::object();
    body["requestId"] = call.request_id;
    body["messageId"] = call.message_id;
    body["callId"] = call.call_id;
    body["result"] = result;
    auto posting = daemon_client::post_json(api.port, "/api/chat/tool-result", body, api.timeout);
    auto sent = co_await std::move(posting);
    // A transport error is passed on unchanged, without the "post_tool_result failed" prefix that
    // a refusal by the daemon gets.
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    // The status is not looked at: the reply's own success member says it.
    CO_TRY_LET(json::Value reply, sent->json());
    // The type checks come before the reads they protect. Only a boolean true counts: {"success":
    // 1} or {"success": "true"} is a failure.
    if (reply.is_object() && reply.contains("success") && reply["success"].is_boolean() && reply["success"].get<bool>())
        co_return Result<void>{};
    // A missing or non-string error becomes "unknown", so {"success": false, "error": 5} yields
    // "post_tool_result failed: unknown".
    std::string error = reply.is_object() && reply.contains("error") && reply["error"].is_string()
                            ? reply["error"].get<std::string>()
                            : std::string("unknown");
    co_return fail("post_tool_result failed: " + error);
}

// Takes its arguments by value because the task is detached: the frame owns the call and shares
// the host across every suspension.
asio::awaitable<void> run_frontend_tool(FrontendToolRequest call, ChatApi api, std::shared_ptr<ToolHost> host) {
    if (call.request_id.empty()) {
        TLOG_WARN(kToolTarget, "frontend tool call dropped: no requestId captured", {"tool", call.tool_name});
        co_return;
    }
    if (call.call_id.empty()) {
        TLOG_WARN(kToolTarget, "frontend tool call dropped: missing callId", {"tool", call.tool_name});
        co_return;
    }
    // The setting is read from config.toml: off the loop.
    auto reading_host = async::run_blocking<std::string>([] { return geolocation_host(); });
    std::string where = co_await std::move(reading_host);
    // A host passed in replaces only the operations; the question below still comes from
    // `terminal_confirm` with the configured setting.
    if (!host) host = std::make_shared<TerminalToolHost>(where);
    auto answering = answer_frontend_tool(*host, terminal_confirm(where), call.tool_name, call.arguments);
    json::Value result = co_await std::move(answering);
    auto posted = co_await post_tool_result(api, call, result);
    if (!posted) TLOG_WARN(kToolTarget, "post_tool_result failed", {"error", posted.error()}, {"tool", call.tool_name});
}

}  // namespace tavik::chat_client
