#pragma once
// `tavik app run`: brings the local copy of an app up to its current version through the daemon
// (syncing only when the recorded version differs), starts a foreground run, prints the script's
// output as it streams, forwards typed lines to it, and ends with the script's exit code. The
// interrupt key (and SIGTERM) is handled only while the stream is awaited: the run is closed and
// the command ends with 130 (143).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tavik/cli/records.hpp"
#include "tavik/error.hpp"
#include "tavik/json/value.hpp"

namespace tavik::dispatch {

// Where the forwarder gets the lines the user types: the next line without its line feed;
// nothing at the end of input.
using InputLines = std::function<boost::asio::awaitable<Result<std::optional<std::string>>>()>;

// The lines of the process's one standard-input reader.
InputLines typed_input_lines();

// How long the closing request may take.
struct RunCloseLimits {
    std::chrono::milliseconds after_exit{10'000};
    std::chrono::milliseconds after_interrupt{3'000};
};

// The `input` of the run body: nothing for an absent or blank text; the text parsed as JSON when
// it is JSON, else the text as a JSON string.
std::optional<json::Value> run_input_value(const std::optional<std::string>& input);

// Sends each typed line to the run, one request at a time, until the end of input or ":quit".
boost::asio::awaitable<void> forward_run_input(std::uint16_t port, std::string run_id, InputLines lines);

// The process exit status once the run has been closed.
boost::asio::awaitable<Result<int>> run_app_run(cli::app_command::Run args, InputLines lines,
                                                RunCloseLimits limits = {});

}  // namespace tavik::dispatch
