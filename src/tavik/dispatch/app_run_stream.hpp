#pragma once
// The event stream of one app run as `tavik app run` reads it: every data line is handled as
// soon as its line feed arrives (several data lines are never joined), typed by the payload's
// "type", else by the current event name. Script output goes out at once, each text_delta as
// one line on its channel; `closed` ends the read with the script's exit code, `failed` with 1
// after the failure line on standard error.

#include <cstdint>
#include <optional>
#include <string_view>

#include "tavik/error.hpp"
#include "tavik/json/value.hpp"
#include "tavik/term/out.hpp"
#include "tavik/text/sse_lines.hpp"

namespace tavik::dispatch {

// The reply's "exitCode" (else "exit_code", only when "exitCode" is absent) when it is an integer
// that fits in 64 signed bits, else 0; as the run's 32-bit code, its low 32 bits.
std::int32_t run_exit_code(const json::Value& payload);

class RunStreamReader {
public:
    RunStreamReader(term::Sink& out, term::Sink& err);

    // Handles the lines that `bytes` completes. The exit code once the run has ended; the lines
    // after that event are not handled. Fails on an overlong line.
    Result<std::optional<std::int32_t>> feed(std::string_view bytes);

private:
    // The exit code when this data line ends the run.
    std::optional<std::int32_t> handle(std::string_view event, std::string_view data);

    term::Sink& out_;
    term::Sink& err_;
    text::SseLineReader lines_;
    std::optional<std::int32_t> ended_;
};

}  // namespace tavik::dispatch
