#pragma once
// The chat client's terminal output: whole writes straight to file descriptors 1 and 2, with no
// stdio buffer in between, so what a reply stream, a tool task and a media poll write never
// interleaves inside a line: each line or piece is one call, and one lock orders the calls of
// concurrent tasks. Failures (a closed pipe: SIGPIPE is ignored, so EPIPE) go back to the caller.
//
// Text from outside shown on a terminal goes through `shown` (text::terminal_safe) first, so a
// peer cannot drive the user's terminal; our own escape sequences are added after that. To a pipe
// or a file the bytes stay exact.

#include <string>
#include <string_view>

#include "tavik/error.hpp"

namespace tavik::term {

enum class Stream { Out = 1, Err = 2 };

// Writes all of `bytes` (EINTR retried, short writes continued) under the output lock.
Result<void> write(Stream stream, std::string_view bytes);
inline Result<void> write_out(std::string_view bytes) { return write(Stream::Out, bytes); }
inline Result<void> write_err(std::string_view bytes) { return write(Stream::Err, bytes); }

// Whether the stream is a terminal (looked up once per process).
bool is_terminal(Stream stream);

// `text` as it may be shown on `stream`: neutralised on a terminal, unchanged elsewhere.
std::string shown(Stream stream, std::string_view text);

// Where rendered text goes: a stream of the process, or a string in tests.
class Sink {
public:
    virtual ~Sink() = default;
    virtual Result<void> write(std::string_view bytes) = 0;
    // Whether text from outside must be neutralised before it is written here.
    virtual bool terminal() const = 0;
};

class StreamSink final : public Sink {
public:
    explicit StreamSink(Stream stream) : stream_(stream) {}
    Result<void> write(std::string_view bytes) override { return term::write(stream_, bytes); }
    bool terminal() const override { return is_terminal(stream_); }

private:
    Stream stream_;
};

// `text` as it may be written to `sink`: neutralised when the sink is a terminal.
std::string shown(const Sink& sink, std::string_view text);

class StringSink final : public Sink {
public:
    explicit StringSink(bool terminal = false) : terminal_(terminal) {}
    Result<void> write(std::string_view bytes) override {
        text.append(bytes);
        ++writes;
        return {};
    }
    bool terminal() const override { return terminal_; }

    std::string text;
    int writes = 0;

private:
    bool terminal_;
};

}  // namespace tavik::term
