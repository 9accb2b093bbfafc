#pragma once
// Frontend tools: a chat reply may ask the client to run a tool on the user's side (a location,
// voice input, a file). The client supplies an executor; `dispatch_frontend_tool` picks its
// operation by tool name, reads the arguments and always turns the outcome into a result to send
// back for the call id, an error object {"code", "message"} included.
//
//     ConfirmingExecutor guarded(host, ask_on_terminal);   // file.read and geolocation ask first
//     auto result = co_await dispatch_frontend_tool(guarded, call);
//
// The daemon itself never runs a frontend tool: it only relays the result. Whatever reads a local
// file or the user's location for the remote side asks the user in the process that runs it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"
#include "tavik/json/value.hpp"
#include "tavik/records/frontend_tool_args.hpp"
#include "tavik/registry/registry.hpp"

namespace tavik::tools {

namespace frontend_code {
inline constexpr std::string_view kInvalidArguments = "invalid_arguments";
inline constexpr std::string_view kGeolocationFailed = "geolocation_failed";
inline constexpr std::string_view kVoiceInputFailed = "voice_input_failed";
inline constexpr std::string_view kFileReadFailed = "file_read_failed";
inline constexpr std::string_view kNotSupported = "not_supported";
inline constexpr std::string_view kToolFailed = "tool_failed";
}  // namespace frontend_code

// The host's side of the frontend tools; the host owns the object.
class FrontendToolExecutor {
public:
    virtual ~FrontendToolExecutor() = default;
    virtual boost::asio::awaitable<Result<json::Value>> geolocation(records::GeolocationArgs args) = 0;
    virtual boost::asio::awaitable<Result<json::Value>> voice_input(records::VoiceInputArgs args) = 0;
    virtual boost::asio::awaitable<Result<json::Value>> file_read(records::FileReadArgs args) = 0;
    // Any other tool name; nullopt means "not handled", which every tool gets unless a host
    // offers further tools.
    virtual boost::asio::awaitable<Result<std::optional<json::Value>>> execute_other(std::string tool_name,
                                                                                     std::string arguments);
};

// By the exact tool name: "geolocation", "voice.input", "file.read", else execute_other. Never
// fails: bad arguments, a tool error and an unknown tool all become an error object.
boost::asio::awaitable<registry::FrontendToolResult> dispatch_frontend_tool(FrontendToolExecutor& executor,
                                                                            registry::FrontendToolCall call);

// Asked before a tool runs: the tool ("file.read", "geolocation") and its arguments as JSON.
// true: go ahead; false: the user declined; an error: no answer could be had (no terminal, no
// window, the question timed out).
using ConfirmTool = std::function<boost::asio::awaitable<Result<bool>>(std::string tool, json::Value arguments)>;

// Wraps a host's executor so that file_read and geolocation run only once the user has said yes.
// No callback, a refusal or no answer is the operation's error, and the host's operation is not
// called. voice_input and other tools pass straight through.
class ConfirmingExecutor final : public FrontendToolExecutor {
public:
    ConfirmingExecutor(FrontendToolExecutor& host, ConfirmTool confirm) : host_(host), confirm_(std::move(confirm)) {}

    boost::asio::awaitable<Result<json::Value>> geolocation(records::GeolocationArgs args) override;
    boost::asio::awaitable<Result<json::Value>> voice_input(records::VoiceInputArgs args) override;
    boost::asio::awaitable<Result<json::Value>> file_read(records::FileReadArgs args) override;
    boost::asio::awaitable<Result<std::optional<json::Value>>> execute_other(std::string tool_name,
                                                                             std::string arguments) override;

private:
    boost::asio::awaitable<Result<void>> ask(std::string tool, json::Value arguments);

    FrontendToolExecutor& host_;
    ConfirmTool confirm_;
};

}  // namespace tavik::tools
