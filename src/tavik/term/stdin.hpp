#pragma once
// Standard input has one reader in the process: the pump. Every prompt, the chat's message
// reader and the frontend-tool question take their lines from it, so input that was read ahead
// (piped answers, a paste) stays in its buffer for the next reader instead of being lost.
//
// A detached thread does the reading: it reads only when a reader asks and the buffer is empty
// (EINTR is retried; end of input and a read error are kept), and wakes the waiting reader by
// ringing an eventfd that the reader's loop watches. Fd 0 itself is never watched by a loop, since
// it may be a regular file or /dev/null. On a terminal the thread waits for input with poll(2)
// and reads only what is there, so it never sits in a read(2): a change of the terminal's mode
// (`pause`) takes it out of its wait, and no key is read under one mode and taken as another. A
// wait that outlives a reader's deadline stays pending; its bytes go to the next reader.
//
// An end of input typed at a terminal (an attached editor's CTRL+D, or a read of 0 bytes in line
// mode) is one end, taken by the one reader it reaches; a pipe's or a file's end is kept.
//
// Readers take turns: one coroutine reads at a time (the chat loop and the tool question share a
// lock above this). Everything but the reading thread runs on the caller's loop thread.
//
//     auto line = co_await term::stdin_pump().read_line();   // Result<std::optional<std::string>>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"
#include "tavik/term/line_editor.hpp"

namespace tavik::term {

enum class LineStatus { Line, End, TimedOut };

struct LineRead {
    LineStatus status = LineStatus::End;
    std::string text;  // LineStatus::Line: the line without its line feed
};

// Where lines come from: the pump, or a scripted source in tests.
class LineSource {
public:
    virtual ~LineSource() = default;
    // The next line without its line feed; nothing at the end of input. A last line without a
    // line feed still comes as a line.
    virtual boost::asio::awaitable<Result<std::optional<std::string>>> read_line() = 0;
    // As above, but gives up after `wait` (LineStatus::TimedOut) when no whole line has come.
    virtual boost::asio::awaitable<Result<LineRead>> read_line_within(std::chrono::milliseconds wait) = 0;
    // Whether bytes read ahead are waiting in the buffer (what a paste leaves there).
    virtual bool has_buffered() const = 0;
};

// One read(2) into `buf`: the count, 0 at the end of input, or the failure.
using ByteSource = std::function<Result<std::size_t>(std::span<char> buf)>;
// Whether a read would return at once (poll(2) with no wait). A terminal in line mode hands over
// one line per read, so a paste arrives as many reads; those already waiting are taken together,
// up to the read size, and the buffer then shows them as more input.
using ReadyCheck = std::function<bool()>;
// How the thread waits for input on a terminal: until the source is readable (Ready), `wake` has
// been rung (Woken: a reader wants the thread out of its wait) or the process was continued after
// a stop (Continued). Without one the thread reads at once, and its read may block.
enum class Readiness { Ready, Woken, Continued };
using WaitReady = std::function<Readiness(int wake)>;

class StdinPump final : public LineSource {
public:
    static constexpr std::size_t kReadSize = 8192;

    // The process's pump reads fd 0 (`stdin_pump()`); tests hand in a source of their own.
    explicit StdinPump(ByteSource source, ReadyCheck ready = {}, WaitReady wait = {});
    ~StdinPump() override;
    StdinPump(const StdinPump&) = delete;
    StdinPump& operator=(const StdinPump&) = delete;

    boost::asio::awaitable<Result<std::optional<std::string>>> read_line() override;
    boost::asio::awaitable<Result<LineRead>> read_line_within(std::chrono::milliseconds wait) override;
    bool has_buffered() const override;

    // While an editor is attached, the bytes read are keys of a terminal out of line mode: the
    // editor makes lines of them and `echo` shows them. Detaching reads in what has already come
    // through the editor and keeps the line typed so far, as it is, for the next reader.
    void attach_editor(LineEditor& editor, std::function<void(std::string_view)> echo);
    void detach_editor();
    // Tells an attached editor which prompt was just written (where its line begins on the
    // screen, and what it redraws after a stop).
    void prompt_shown(std::string_view prompt);

    // Holds the reading thread out of its wait until `resume`, and takes in what it had read;
    // between the two the terminal's mode may change. Only with a WaitReady: otherwise the thread
    // may sit in a read that nothing ends.
    void pause();
    void resume();
    // While paused: reads what the source hands over without waiting (a terminal in line mode:
    // its finished lines, and a typed end of input as one end), so that a change of mode does not
    // turn it into something else.
    void take_ready();

    // read_line for callers that answer a question synchronously (the y/N confirmations): blocks
    // the calling thread, which has nothing else to do meanwhile.
    Result<std::optional<std::string>> read_line_blocking();

    struct Shared;

private:
    // A whole line from the buffer, or the last piece / nothing once the input has ended; a
    // typed end of input is taken only when `take_end`.
    std::optional<Result<std::optional<std::string>>> buffered_line(bool take_end);
    void drop_taken();  // forgets the bytes before `start_`
    // Moves a finished read into the buffer; false when none has finished.
    bool take_finished();
    void ask_for_read();

    std::shared_ptr<Shared> shared_;
    LineEditor* editor_ = nullptr;
    std::function<void(std::string_view)> echo_;
    std::string buffer_;
    std::size_t start_ = 0;          // where the unread bytes of `buffer_` begin
    std::vector<std::size_t> ends_;  // typed ends of input, as offsets into `buffer_`, in order
    bool ended_ = false;
    std::optional<Error> error_;
};

// The process's pump over fd 0, made on first use; it lives until the process ends.
StdinPump& stdin_pump();

// Whether standard input is a terminal (looked up once per process).
bool stdin_is_terminal();

// Async-signal-safe: tells the process's pump that the process was continued after a stop, so
// that an attached editor draws its prompt and line again.
void note_continued();

}  // namespace tavik::term
