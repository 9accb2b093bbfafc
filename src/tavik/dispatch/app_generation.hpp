#pragma once
// One turn of AI work on an app, as the terminal shows it: the turn body posted to the daemon
// (/api/apps/message or /api/apps/discuss), its event stream read as it arrives, the reply text
// handed to a sink, short status lines for processing, reasoning and tool calls on standard error.
// How the turn ended comes back as the outcome; the caller prints the closing line.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"
#include "tavik/json/value.hpp"

namespace tavik::dispatch {

struct GenerationOutcome {
    std::optional<std::string> version_id;
    std::optional<std::string> error;
    bool cancelled = false;
};

// Where the reply text goes. The plain sink writes it to standard output as it comes; a renderer
// that styles the text takes its place.
class GenerationSink {
public:
    virtual ~GenerationSink() = default;
    virtual void push(std::string_view text) = 0;
    // The reply has ended: what is held back is written out.
    virtual void finish() = 0;
};

class PlainGenerationSink final : public GenerationSink {
public:
    void push(std::string_view text) override;
    void finish() override;
};

// The reply text rendered as markdown on standard output, styled when colours are on.
class MarkdownGenerationSink final : public GenerationSink {
public:
    MarkdownGenerationSink();
    ~MarkdownGenerationSink() override;
    void push(std::string_view text) override;
    void finish() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Reads the events of one turn into the outcome, writing to `sink` and standard error on the
// way. `done()` once a COMPLETED, FAILED or CANCELLED event has been seen.
class GenerationReader {
public:
    explicit GenerationReader(GenerationSink& sink) : sink_(sink) {}
    void feed(std::string_view bytes);  // body bytes as they arrived, split anywhere
    void end();                         // the stream ended without a terminal event
    bool done() const { return done_; }
    const GenerationOutcome& outcome() const { return outcome_; }

private:
    void line(std::string_view line);
    void event(std::string_view name, std::string_view data);
    void close_reply();

    GenerationSink& sink_;
    GenerationOutcome outcome_;
    std::string undecoded_;  // the start of a character whose last bytes are still to come
    std::string buffer_;
    std::optional<std::string> event_name_;
    bool started_ = false;
    bool done_ = false;
};

// "HTTP 404 Not Found: <message>" of a refused turn: the body's string "message", else the body
// trimmed.
std::string refused_turn_error(int status, std::string_view body);

// The outcome, or the transport error when the request cannot be sent or the stream breaks off.
boost::asio::awaitable<Result<GenerationOutcome>> stream_app_generation(std::uint16_t port, std::string path,
                                                                        json::Value body, GenerationSink& sink);

}  // namespace tavik::dispatch
