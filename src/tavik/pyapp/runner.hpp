#pragma once
// One run of an app: its venv interpreter running our driver script over the app's main.py,
// with the run's context, mode and credentials in the environment and all three standard
// streams piped. Its output becomes run events (run_events.hpp); input goes in line by line;
// a closer ends it. A foreground run is also closed once its process has exited (the script
// ended on its own).
//
//     CO_TRY_LET(auto run, co_await spawn_driver(request, entry));
//     runs.register_run(run->run_id, token, run);
//     CO_TRY_VOID(co_await send_input(run, "hello", 10s));
//     int code = co_await wait_child_exit(run);   // close input, wait 5 s, then stop the group
//
// Stopping: after the wait, SIGTERM goes to the child's process group, SIGKILL 2 s later if the
// child is still there; `closed` then carries 128+N for signal N.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>

#include "tavik/async/broadcast.hpp"
#include "tavik/async/mutex.hpp"
#include "tavik/error.hpp"
#include "tavik/proc/child.hpp"
#include "tavik/pyapp/run_events.hpp"
#include "tavik/pyapp/temp_script.hpp"
#include "tavik/records/run_context.hpp"
#include "tavik/registry/registry.hpp"

namespace tavik::pyapp {

inline constexpr std::string_view kRunnerLog = "tavik::pyapp::runner";

// What a run starter hands to `spawn_driver` with the app's registry entry.
struct DriverSpawnRequest {
    std::string run_id;        // TAVIK_RUN_ID, and the runId of every event
    std::string run_token;     // TAVIK_RUN_TOKEN: the run's only credential
    std::string daemon_base;   // TAVIK_DAEMON_BASE, without a trailing '/'
    records::CtxSnapshot ctx;  // TAVIK_CTX
    bool headless = true;      // TAVIK_MODE "headless", else "desktop_foreground"
};

// The waits of a stop; tests shorten them.
struct StopTimings {
    std::chrono::milliseconds close_wait{5000};  // after closing the input
    std::chrono::milliseconds kill_grace{2000};  // between SIGTERM and SIGKILL
    // After the exit, for the last lines still in the pipes: at most this long, since a process
    // the script left behind may hold them open.
    std::chrono::milliseconds output_drain{2000};
};

// The embedded driver script.
std::string_view driver_script_text();

class PyAppRun;
class RunTable;

// Starts the run: checks the app's paths, writes the driver file, starts the child in its own
// process group, starts both pumps (a foreground run is closed when its process exits) and records
// `started`. Errors carry the texts of the run starters' replies ("pyapp.runner_python_missing:
// …", "create driver.py tempfile", …).
boost::asio::awaitable<Result<std::shared_ptr<PyAppRun>>> spawn_driver(DriverSpawnRequest request,
                                                                       registry::PyAppEntry entry);

// The pumps of a run's stdout and stderr: a detached task that records each line until both
// pipes have ended, then sets `ended`. They keep the events and the history, not the run. They
// read as fast as the app writes and never wait for a stream: each stream has its own queue,
// bounded in bytes, and one that falls further behind loses its oldest events; the app goes at
// its own pace whoever reads it.
void spawn_output_pumps(boost::asio::posix::stream_descriptor out, boost::asio::posix::stream_descriptor err,
                        async::BroadcastSender events, std::shared_ptr<RunHistory> history, std::string run_id,
                        std::shared_ptr<std::atomic<bool>> ended);

// A line longer than this goes on as several events, cut at UTF-8 boundaries.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// "TAVIK::FAILED::<code>::<message>" → (code, message), both trimmed; nothing for any other
// line or an empty code.
std::optional<std::pair<std::string, std::string>> parse_failure_marker(std::string_view line);

// The cause of an input that was not written by its deadline.
inline constexpr std::string_view kInputTimedOut = "timed out";

// Writes `text` and, unless it ends with one, a line feed. Fails with
// "pyapp.runner_stdin_closed: …" once the input was closed; a write that fails or is not done
// by `deadline` (counted from the call, the wait for an earlier input included) fails under
// "write stdin payload" / "write stdin newline". A write whose time ran out after part of it
// reached the pipe is still finished, before any later input: lines never run into each other.
boost::asio::awaitable<Result<void>> send_input(std::shared_ptr<PyAppRun> run, std::string text,
                                                std::chrono::milliseconds deadline);

// Closes the input (cancelling a write in progress), waits for the child, stops it when it
// outstays the wait, lets the pumps record what is left in the pipes, records `closed` and
// returns its code; -1 when a wait failed. A later closer waits for the first and returns the
// same code without recording anything: a run has one exit code, whoever asks.
boost::asio::awaitable<std::int32_t> wait_child_exit(std::shared_ptr<PyAppRun> run, StopTimings timings = {});

// Takes the run out of the run table and closes it: its exit code, or nothing when no run is
// registered under the id.
boost::asio::awaitable<std::optional<std::int32_t>> py_app_close(std::shared_ptr<RunTable> runs, std::string run_id);

// Takes every run out of the run table and closes them all at once, each as py_app_close does:
// the daemon's shutdown, so that no app is ended without its on_close. Done when the last is
// closed, which the stop timings bound.
boost::asio::awaitable<void> close_all_runs(std::shared_ptr<RunTable> runs, StopTimings timings = {});

class PyAppRun {
public:
    PyAppRun(std::string run_id, std::string app_id, bool headless, const boost::asio::any_io_executor& ex);
    PyAppRun(const PyAppRun&) = delete;
    PyAppRun& operator=(const PyAppRun&) = delete;

    const std::string run_id;
    const std::string app_id;
    const bool headless;

    void push(const RunEvent& event) { history_->push(events_, event); }
    // Recorded events, then the live ones; `last_action` runs when the last subscriber leaves.
    RunSubscription subscribe(std::function<void()> last_action = {}) {
        return history_->snapshot(events_, subscribers_, std::move(last_action));
    }
    std::size_t subscriber_count() const { return subscribers_->value(); }
    // The code of its `closed` event, once that is recorded: the run is over then.
    std::optional<std::int32_t> exit_code() const {
        std::lock_guard lock(exit_mu_);
        return exit_code_;
    }
    const async::BroadcastSender& event_sender() const { return events_; }
    const std::shared_ptr<RunHistory>& history() const { return history_; }

private:
    friend boost::asio::awaitable<Result<std::shared_ptr<PyAppRun>>> spawn_driver(DriverSpawnRequest,
                                                                                  registry::PyAppEntry);
    friend boost::asio::awaitable<Result<void>> send_input(std::shared_ptr<PyAppRun>, std::string,
                                                           std::chrono::milliseconds);
    friend boost::asio::awaitable<std::int32_t> wait_child_exit(std::shared_ptr<PyAppRun>, StopTimings);

    async::BroadcastSender events_ = RunHistory::live_channel();
    std::shared_ptr<RunHistory> history_ = std::make_shared<RunHistory>();
    std::shared_ptr<SubscriberCounter> subscribers_ = std::make_shared<SubscriberCounter>();
    ScriptFile driver_;
    // The input side lives on its strand: writes, the closer's cancel and close never overlap.
    boost::asio::strand<boost::asio::any_io_executor> stdin_strand_;
    std::optional<boost::asio::posix::stream_descriptor> stdin_;  // empty once closed
    async::AsyncMutex stdin_writers_;                             // one input at a time, so lines never interleave
    async::AsyncMutex child_lock_;
    std::optional<proc::Child> child_;  // empty once a closer is done with it
    mutable std::mutex exit_mu_;
    std::optional<std::int32_t> exit_code_;  // set just before `closed` is recorded
    // Set once both output pipes have ended. Shared with the pumps, which do not keep the run.
    std::shared_ptr<std::atomic<bool>> output_ended_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tavik::pyapp
