#pragma once
// The intent request of `tavik do` and what comes back: for a dry run one JSON object, shown as
// a short routing report; otherwise the event stream of the whole run (creating, generating and
// installing a new script when needed, then its output), shown as it arrives. A run that closes
// or fails gives the exit status of the process.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"
#include "tavik/json/value.hpp"
#include "tavik/term/out.hpp"
#include "tavik/text/sse_lines.hpp"

namespace tavik::dispatch {

struct DoRunRequest {
    std::string intent;
    std::optional<std::string> name;    // sent when given, also when empty
    std::optional<std::string> model;   // sent when given and not empty
    std::optional<std::string> app_id;  // the app the user chose
    bool dry_run = false;
    bool no_create = false;
};

// The JSON body of POST /api/do.
json::Value do_request_body(const DoRunRequest& request);

// Whether a reply's Content-Type names JSON; a value that is not plain visible ASCII counts as
// no Content-Type at all.
bool is_json_content_type(std::optional<std::string_view> content_type);

// The lines of the routing report of a dry run, for the reply body (any JSON; null when the body
// was not JSON).
std::string dry_run_report(const json::Value& body);

// What the stream has told so far about the script being run.
struct DoStreamState {
    std::optional<std::string> last_app_id;  // the last non-empty appId of a progress event
    std::optional<std::string> last_name;    // the last non-empty name of creating, installing, running
    bool generated = false;                  // a new script was created or generated
};

// Turns the events of a run's stream into output: progress and the generated code on `err`, the
// script's output on the stream it names, the closing line on `out`.
class DoEventReader {
public:
    DoEventReader(term::Sink& out, term::Sink& err);

    // Feeds body bytes as they arrive. Gives the exit status once the run has closed or failed
    // (what follows is not read); fails when a line grows past the reader's cap.
    Result<std::optional<int>> feed(std::string_view bytes);
    // One event, its name as sent and its data text.
    std::optional<int> event(std::string_view name, std::string_view data);

    const DoStreamState& state() const { return state_; }

private:
    void progress(const json::Value& data);
    void fix_hint();
    void write(term::Sink& sink, std::string_view bytes);

    term::Sink& out_;
    term::Sink& err_;
    text::SseLineReader lines_;
    std::vector<text::SseData> pending_;
    DoStreamState state_;
};

// Sends the intent request to the daemon on `port` and shows its reply. The exit status: 0 after
// a dry-run report or a stream that ended without closing; the script's own (through the shared
// exit-code mapping) when it closed; 1 when it failed. A request that cannot be sent, a refusal
// ("<message> (<status>)") and a stream that breaks off are errors.
boost::asio::awaitable<Result<int>> stream_do_run(std::uint16_t port, DoRunRequest request);
// The same, writing to the given sinks in place of standard output and error.
boost::asio::awaitable<Result<int>> stream_do_run(std::uint16_t port, DoRunRequest request, term::Sink& out,
                                                  term::Sink& err);

}  // namespace tavik::dispatch
