#include "tavik/chat_client/frontend_tools.hpp"

#include <fmt/format.h>

#include "tavik/async/blocking.hpp"
#include "tavik/daemon_client/client.hpp"
#include "tavik/json/record.hpp"
#include "tavik/log/log.hpp"
#include "tavik/text/unicode.hpp"

namespace tavik::chat_client {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kToolTarget = "tavik::cli::chat_tui::app::frontend_tool";

// The arguments of the three tools; keys not listed are ignored, every key may be absent.
struct FileReadArgs {
    std::vector<std::string> accept_mime_types;
    std::vector<std::string> accept_extensions;
    bool multiple = false;
    std::optional<std::string> prompt;
};
constexpr auto json_record(json::tag<FileReadArgs>) {
    using S = FileReadArgs;
    return json::record<S>("FileReadArgs", json::defaulted<&S::accept_mime_types>("acceptMimeTypes"),
                           json::defaulted<&S::accept_extensions>("acceptExtensions"),
                           json::defaulted<&S::multiple>("multiple"), json::optional<&S::prompt>("prompt"));
}

struct GeolocationArgs {
    bool enable_high_accuracy = false;
    std::optional<std::uint64_t> timeout_ms;
    std::optional<std::uint64_t> maximum_age_ms;
};
constexpr auto json_record(json::tag<GeolocationArgs>) {
    using S = GeolocationArgs;
    return json::record<S>("GeolocationArgs", json::defaulted<&S::enable_high_accuracy>("enableHighAccuracy"),
                           json::optional<&S::timeout_ms>("timeoutMs"),
                           json::optional<&S::maximum_age_ms>("maximumAgeMs"));
}

struct VoiceInputArgs {
    std::optional<std::string> language_code;
    std::optional<std::string> prompt;
    std::optional<std::uint64_t> max_duration_ms;
};
constexpr auto json_record(json::tag<VoiceInputArgs>) {
    using S = VoiceInputArgs;
    return json::record<S>("VoiceInputArgs", json::optional<&S::language_code>("languageCode"),
                           json::optional<&S::prompt>("prompt"), json::optional<&S::max_duration_ms>("maxDurationMs"));
}

template <class T>
Result<T> tool_arguments(std::string_view text) {
    std::string_view trimmed = text::trim_white_space(text);
    if (trimmed.empty()) return T{};
    return json::read<T>(trimmed);
}

json::Value tool_error(std::string_view code, std::string message) {
    json::Value v = json::Value::object();
    v["code"] = std::string(code);
    v["message"] = std::move(message);
    return v;
}

json::Value tool_outcome(Result<json::Value> r, std::string_view failure_code) {
    if (r) return std::move(*r);
    return tool_error(failure_code, r.error().chain_text());
}

}  // namespace

asio::awaitable<json::Value> answer_frontend_tool(ToolHost& host, std::string tool_name, std::string arguments) {
    if (tool_name == "file.read") {
        auto args = tool_arguments<FileReadArgs>(arguments);
        if (!args) co_return tool_error("invalid_arguments", args.error().message());
        auto reading = host.file_read(std::move(args->prompt));
        auto value = co_await std::move(reading);
        co_return tool_outcome(std::move(value), "file_read_failed");
    }
    if (tool_name == "geolocation") {
        auto args = tool_arguments<GeolocationArgs>(arguments);
        if (!args) co_return tool_error("invalid_arguments", args.error().message());
        auto value = co_await host.geolocation(args->timeout_ms);
        co_return tool_outcome(std::move(value), "geolocation_failed");
    }
    if (tool_name == "voice.input") {
        auto args = tool_arguments<VoiceInputArgs>(arguments);
        if (!args) co_return tool_error("invalid_arguments", args.error().message());
        auto value = co_await host.voice_input();
        co_return tool_outcome(std::move(value), "voice_input_failed");
    }
    co_return tool_error("not_supported", fmt::format("frontend tool '{}' is not supported by this host", tool_name));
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
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    // The status is not looked at: the reply's own success member says it.
    CO_TRY_LET(json::Value reply, sent->json());
    if (reply.is_object() && reply.contains("success") && reply["success"].is_boolean() && reply["success"].get<bool>())
        co_return Result<void>{};
    std::string error = reply.is_object() && reply.contains("error") && reply["error"].is_string()
                            ? reply["error"].get<std::string>()
                            : std::string("unknown");
    co_return fail("post_tool_result failed: " + error);
}

asio::awaitable<void> run_frontend_tool(FrontendToolRequest call, ChatApi api, std::shared_ptr<ToolHost> host) {
    if (call.request_id.empty()) {
        TLOG_WARN(kToolTarget, "frontend tool call dropped: no requestId captured", {"tool", call.tool_name});
        co_return;
    }
    if (call.call_id.empty()) {
        TLOG_WARN(kToolTarget, "frontend tool call dropped: missing callId", {"tool", call.tool_name});
        co_return;
    }
    if (!host) {
        // The setting is read from config.toml: off the loop.
        std::string where = co_await async::run_blocking<std::string>([] { return geolocation_host(); });
        host = std::make_shared<TerminalToolHost>(std::move(where));
    }
    auto answering = answer_frontend_tool(*host, call.tool_name, call.arguments);
    json::Value result = co_await std::move(answering);
    auto posted = co_await post_tool_result(api, call, result);
    if (!posted) TLOG_WARN(kToolTarget, "post_tool_result failed", {"error", posted.error()}, {"tool", call.tool_name});
}

}  // namespace tavik::chat_client
