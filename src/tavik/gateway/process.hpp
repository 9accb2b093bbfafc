#pragma once
// The child processes of the outside coding agents: starting one by its bare name, and turning a
// started child into a task's events (each line of its standard output a text_delta, then
// task_completed with its exit status).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"
#include "tavik/gateway/agent_backend.hpp"
#include "tavik/proc/child.hpp"

namespace tavik::gateway {

// Bytes a child's standard output is read with at a time.
inline constexpr std::size_t kLineReadBuffer = 8192;

// Splits a byte stream into lines at LF, at the byte level, so that a character whose bytes come
// in two reads arrives whole. One CR directly before the LF belongs to the line end. Lines come
// out decoded lossily (an invalid byte is U+FFFD; the next line is unaffected).
class LineSplitter {
public:
    // The lines that `bytes` completes, in order.
    std::vector<std::string> feed(std::string_view bytes);
    // What is left after the output's end: a last line without terminator, if any.
    std::optional<std::string> finish();

private:
    std::string pending_;
};

enum class StdoutTo { Pipe, Null };

// Starts `program` (a bare name, found through PATH) with `args`, in `working_dir` when given.
// Standard input and standard error are /dev/null, standard output a pipe (or /dev/null for a
// process nobody reads); the child gets a
// session of its own and the daemon's environment without its secrets. The error is the
// system's ("No such file or directory (os error 2)"; a failed chdir reads the same way).
Result<proc::Child> spawn_process(const boost::asio::any_io_executor& ex, const std::string& program,
                                  const std::vector<std::string>& args, const std::optional<std::string>& working_dir,
                                  StdoutTo out = StdoutTo::Pipe);

// Sends the events of one task run: a failed spawn is one `error`; otherwise a text_delta per line
// of standard output and then task_completed {"exit_code": status, or null when the wait failed}.
// A receiver that goes away stops the reading; the exit is still awaited and logged.
boost::asio::awaitable<void> pump_process_events(Result<proc::Child> spawned, EventSender events,
                                                 std::string agent_name);

}  // namespace tavik::gateway
