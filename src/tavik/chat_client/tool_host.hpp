#pragma once
// What the terminal does for a frontend tool the model calls: read a local file, tell where the
// computer is (by its public address), or say that there is no microphone. Reading a file or the
// location for the remote side asks the user first, on this terminal: the answer "y" or "yes"
// allows, anything else, the end of input or a read error refuses, and without a terminal on
// standard input and standard error the call is refused without a question.
//
// ToolHost holds the operations themselves; the tools library's dispatch reads the arguments and
// its confirming executor puts the question (`terminal_confirm`) before file.read and geolocation.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tavik/async/mutex.hpp"
#include "tavik/error.hpp"
#include "tavik/json/value.hpp"
#include "tavik/tools/frontend.hpp"

namespace tavik::chat_client {

// The operations, run once the user has allowed them.
class ToolHost {
public:
    virtual ~ToolHost() = default;
    // file.read: the path is `prompt` (the terminal has no file picker).
    virtual boost::asio::awaitable<Result<json::Value>> file_read(std::optional<std::string> prompt) = 0;
    // geolocation: only the time-out of the lookup is used.
    virtual boost::asio::awaitable<Result<json::Value>> geolocation(std::optional<std::uint64_t> timeout_ms) = 0;
    // voice.input: not available on a terminal.
    virtual boost::asio::awaitable<Result<json::Value>> voice_input() = 0;
};

// The user's answer to one question.
enum class Consent { Allowed, Declined, NoTerminal };
// Asks on standard error and reads the answer from the stdin pump while holding the input turn.
boost::asio::awaitable<Consent> ask_consent(std::string question);
// Who reads from the terminal now: a question or the chat loop's prompt. Whoever holds it writes
// its prompt and reads its answer; so questions come one after the other, and the loop's prompt
// shows only when no question waits.
async::AsyncMutex& terminal_input_turn();
// Whether a typed answer allows.
bool consent_answer_allows(std::string_view answer);

using Ask = std::function<boost::asio::awaitable<Consent>(std::string question)>;

// The question for the confirming executor: names the absolute path of file.read or the
// geolocation host and ends "[y/N] ". A file.read without a path asks nothing (there is nothing
// to read, and the operation fails on its own). `ask` is the terminal's seam.
tools::ConfirmTool terminal_confirm(std::string geolocation_host, Ask ask = ask_consent);

// The terminal's operations: the file is read on a worker thread, the location looked up at
// `geolocation_host`.
class TerminalToolHost final : public ToolHost {
public:
    explicit TerminalToolHost(std::string geolocation_host) : geolocation_host_(std::move(geolocation_host)) {}

    boost::asio::awaitable<Result<json::Value>> file_read(std::optional<std::string> prompt) override;
    boost::asio::awaitable<Result<json::Value>> geolocation(std::optional<std::uint64_t> timeout_ms) override;
    boost::asio::awaitable<Result<json::Value>> voice_input() override;

private:
    std::string geolocation_host_;
};

// --- the operations themselves, without the question ---------------------------------------------

inline constexpr std::uint64_t kFileReadLimit = 1048576;
inline constexpr std::size_t kFileTextLimit = 51200;

// Reads the file named by `prompt` (trimmed; relative to the working directory): metadata and
// contents on the calling thread, so callers on the event loop run it on a worker.
Result<json::Value> read_file_tool(const std::optional<std::string>& prompt);
// The MIME type of a path by its lower-cased extension; application/octet-stream otherwise.
std::string_view mime_type_of(std::string_view path);

// GET https://<host>/json/ of the IP-geolocation service, bounded by `timeout_ms` (8 s when
// absent; 0 counts as 1 ms and anything above 60 s as 60 s).
boost::asio::awaitable<Result<json::Value>> locate_by_ip(std::string host, std::optional<std::uint64_t> timeout_ms);
std::chrono::milliseconds geolocation_timeout(std::optional<std::uint64_t> timeout_ms);
// The location value from the service's reply body, or the failure text.
Result<json::Value> location_from_reply(std::string_view body, std::string_view source, std::int64_t now_ms);

Result<json::Value> voice_input_unsupported();

// `[geolocation] host` of config.toml, else of the build defaults.
std::string geolocation_host();

}  // namespace tavik::chat_client
