/*
 * Routes a frontend tool call to the executor method for its name and turns the outcome into a
 * result. dispatch_frontend_tool parses the arguments of the three named tools into typed records
 * and passes any other name, with its raw argument text, to execute_other. Returned errors become
 * objects with a code and a message, so the call still gets an answer. ConfirmingExecutor wraps a
 * host executor: location and file reads first go through ask, while voice input and other tools
 * are forwarded directly.
 */
#include "tavik/tools/frontend.hpp"

#include "tavik/json/record.hpp"
#include "tavik/text/unicode.hpp"

namespace tavik::tools {

namespace asio = boost::asio;

namespace {

json::Value frontend_error(std::string_view code, std::string message) {
    json::Value e = json::Value::object();
    e["code"] = code;
    e["message"] = std::move(message);
    return e;
}

// Models send "" (or white space) for a tool without arguments: that is the record with every
// key absent, not a reading error.
template <class Args>
Result<Args> read_tool_arguments(std::string_view text) {
    std::string_view trimmed = text::trim_white_space(text);
    if (trimmed.empty()) return Args{};
    return json::read<Args>(trimmed);
}

// Reads the arguments, runs the operation and folds every failure into an error object.
template <class Args, class Op>
asio::awaitable<json::Value> run_named_tool(const std::string& arguments, std::string_view failure_code, Op op) {
    auto args = read_tool_arguments<Args>(arguments);
    if (!args) co_return frontend_error(frontend_code::kInvalidArguments, args.error().message());
    auto running = op(std::move(*args));
    auto value = co_await std::move(running);
    if (!value) co_return frontend_error(failure_code, value.error().message());
    co_return std::move(*value);
}

}  // namespace

// The default for a host without further tools: the empty optional makes dispatch_frontend_tool
// answer kNotSupported.
asio::awaitable<Result<std::optional<json::Value>>> FrontendToolExecutor::execute_other(std::string, std::string) {
    co_return std::optional<json::Value>();
}

asio::awaitable<registry::FrontendToolResult> dispatch_frontend_tool(FrontendToolExecutor& executor,
                                                                     registry::FrontendToolCall call) {
    json::Value result;
    if (call.tool_name == "geolocation") {
        // The coroutine keeps a reference to call.arguments and the lambda one to executor, and an
        // Asio awaitable starts only when awaited, so both must stay valid and unchanged until the
        // co_await finishes.
        auto run = run_named_tool<records::GeolocationArgs>(
            call.arguments, frontend_code::kGeolocationFailed,
            [&](records::GeolocationArgs a) { return executor.geolocation(a); });
        result = co_await std::move(run);
    } else if (call.tool_name == "voice.input") {
        auto run = run_named_tool<records::VoiceInputArgs>(
            call.arguments, frontend_code::kVoiceInputFailed,
            [&](records::VoiceInputArgs a) { return executor.voice_input(std::move(a)); });
        result = co_await std::move(run);
    } else if (call.tool_name == "file.read") {
        auto run = run_named_tool<records::FileReadArgs>(
            call.arguments, frontend_code::kFileReadFailed,
            [&](records::FileReadArgs a) { return executor.file_read(std::move(a)); });
        result = co_await std::move(run);
    } else {
        auto run = executor.execute_other(call.tool_name, call.arguments);
        auto other = co_await std::move(run);
        // An error means the tool failed, an empty optional that the host does not handle this
        // name, and a value is the tool's answer.
        if (!other)
            result = frontend_error(frontend_code::kToolFailed, other.error().message());
        else if (!*other)
            result = frontend_error(frontend_code::kNotSupported,
                                    "frontend tool '" + call.tool_name + "' is not supported by this host");
        else
            result = std::move(**other);
    }
    // call is taken apart only here, once no running tool refers to it.
    co_return registry::FrontendToolResult{std::move(call.call_id), std::move(result), call.message_id};
}

// Succeeds only on an explicit yes. Without a confirmation function, on an error while asking or
// on a no, it returns an error, and the caller must then not reach the host.
asio::awaitable<Result<void>> ConfirmingExecutor::ask(std::string tool, json::Value arguments) {
    // The message goes back to the model as the call's result, so it names the tool.
    if (!confirm_) co_return failf("{} declined: the user cannot be asked for confirmation", tool);
    // tool is moved into the confirmation call, but the messages below still need the name.
    std::string asked_tool = tool;
    auto asking = confirm_(std::move(tool), std::move(arguments));
    auto answer = co_await std::move(asking);
    if (!answer) co_return failf("{} declined: {}", asked_tool, answer.error().chain_text());
    if (!*answer) co_return failf("{} declined by the user", asked_tool);
    co_return Result<void>{};
}

asio::awaitable<Result<json::Value>> ConfirmingExecutor::geolocation(records::GeolocationArgs args) {
    auto asking = ask("geolocation", json::to_value(args));
    // A refusal leaves here as an error before the host is called; the dispatcher reports it under
    // kGeolocationFailed with the message from ask.
    CO_TRY_VOID(co_await std::move(asking));
    auto run = host_.geolocation(args);
    co_return co_await std::move(run);
}

asio::awaitable<Result<json::Value>> ConfirmingExecutor::voice_input(records::VoiceInputArgs args) {
    auto run = host_.voice_input(std::move(args));
    co_return co_await std::move(run);
}

asio::awaitable<Result<json::Value>> ConfirmingExecutor::file_read(records::FileReadArgs args) {
    // args is turned into JSON before it is moved to the host, so the user is asked about the same
    // values that the host receives.
    auto asking = ask("file.read", json::to_value(args));
    CO_TRY_VOID(co_await std::move(asking));
    auto run = host_.file_read(std::move(args));
    co_return co_await std::move(run);
}

asio::awaitable<Result<std::optional<json::Value>>> ConfirmingExecutor::execute_other(std::string tool_name,
                                                                                      std::string arguments) {
    auto run = host_.execute_other(std::move(tool_name), std::move(arguments));
    co_return co_await std::move(run);
}

}  // namespace tavik::tools
