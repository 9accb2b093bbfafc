#include "tavik/pyapp/runner.hpp"

#include <signal.h>

#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tavik/async/blocking.hpp"
#include "tavik/async/task.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/log/log.hpp"
#include "tavik/pyapp/run_table.hpp"
#include "tavik/pyapp/venv.hpp"
#include "tavik/text/unicode.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::pyapp {

namespace detail {
extern const std::string_view kDriverScript;
}

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kFailureMarker = "TAVIK::FAILED::";

// Records one output line as the event it stands for.
void record_line(const async::BroadcastSender& events, RunHistory& history, const std::string& run_id,
                 const std::string& channel, std::string_view raw) {
    std::string line = text::decode_utf8_lossy(raw);
    if (auto marker = parse_failure_marker(line))
        history.push(events, RunFailed{run_id, std::move(marker->first), std::move(marker->second)});
    else
        history.push(events, RunTextDelta{run_id, channel, std::move(line)});
}

asio::awaitable<void> pump_lines(asio::posix::stream_descriptor pipe, std::string channel,
                                 async::BroadcastSender events, std::shared_ptr<RunHistory> history,
                                 std::string run_id) {
    std::string pending;
    char buf[8192];
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        pending.append(buf, n);
        std::size_t start = 0;
        for (;;) {
            std::size_t nl = pending.find('\n', start);
            if (nl == std::string::npos) break;
            std::size_t end = nl;
            if (end > start && pending[end - 1] == '\r') --end;
            std::string_view line(pending.data() + start, end - start);
            // A long line that ends here still goes out in bounded pieces.
            while (line.size() > kMaxLineBytes) {
                std::string_view piece = text::truncate_utf8(line, kMaxLineBytes);
                if (piece.empty()) piece = line.substr(0, kMaxLineBytes);
                record_line(events, *history, run_id, channel, piece);
                line.remove_prefix(piece.size());
            }
            record_line(events, *history, run_id, channel, line);
            start = nl + 1;
        }
        pending.erase(0, start);
        // No line feed in sight: one runaway line must not hold unbounded memory.
        while (pending.size() > kMaxLineBytes) {
            std::string_view piece = text::truncate_utf8(pending, kMaxLineBytes);
            if (piece.empty()) piece = std::string_view(pending).substr(0, kMaxLineBytes);
            record_line(events, *history, run_id, channel, piece);
            pending.erase(0, piece.size());
        }
        if (ec == asio::error::eof) {
            if (!pending.empty()) {
                record_line(events, *history, run_id, channel, pending);
            }
            co_return;
        }
        if (ec) {
            TLOG_WARN(kRunnerLog, "pump read error", {"channel", channel}, {"run_id", run_id}, {"error", ec.message()});
            co_return;
        }
    }
}

// The input is closed on its strand, so a write in progress there ends with an error at once.
asio::awaitable<void> close_stdin_on_strand(std::shared_ptr<PyAppRun> run,
                                            std::optional<asio::posix::stream_descriptor>& slot) {
    if (slot) {
        boost::system::error_code ignored;
        slot->cancel(ignored);
        slot->close(ignored);
        slot.reset();
    }
    co_return;
}

using StdinSlot = std::optional<asio::posix::stream_descriptor>;

// Writes `bytes` from `done` on; `done` counts what reached the pipe, also when the write fails.
asio::awaitable<boost::system::error_code> write_from(StdinSlot& slot, std::string_view bytes, std::size_t& done) {
    while (done < bytes.size()) {
        if (!slot) co_return asio::error::bad_descriptor;  // closed meanwhile
        auto [ec, n] = co_await slot->async_write_some(asio::buffer(bytes.data() + done, bytes.size() - done),
                                                       asio::as_tuple(asio::use_awaitable));
        done += n;
        if (ec) co_return ec;
    }
    co_return boost::system::error_code{};
}

// The rest of an input whose time ran out half way: it is written before any later input (this
// holds the writers' lock until then), so that no later line continues the interrupted one.
// Closing the input ends it. `run` keeps the slot alive.
asio::awaitable<void> finish_on_strand(std::shared_ptr<PyAppRun> run, StdinSlot& slot, async::AsyncMutexGuard writers,
                                       std::string bytes, std::size_t done) {
    auto rest = write_from(slot, bytes, done);
    (void)co_await std::move(rest);  // a failure here is the input's end: nothing to report
    writers.unlock();
    run.reset();
}

asio::awaitable<Result<void>> write_on_strand(std::shared_ptr<PyAppRun> run, StdinSlot& slot,
                                              async::AsyncMutexGuard writers, std::string text,
                                              std::chrono::steady_clock::time_point deadline) {
    if (!slot) co_return fail("pyapp.runner_stdin_closed: " + i18n::localize("pyapp.runner.stdin_closed"));
    const std::size_t payload = text.size();
    if (text.empty() || text.back() != '\n') text.push_back('\n');
    // At the deadline the write in progress is cancelled; the flag tells a late expiry (queued
    // just as the write ended) to leave later writes alone.
    auto writing = std::make_shared<bool>(true);
    auto expired = std::make_shared<bool>(false);
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    timer.async_wait([&slot, writing, expired](boost::system::error_code ec) {
        if (ec || !*writing || !slot) return;
        *expired = true;
        boost::system::error_code ignored;
        slot->cancel(ignored);
    });
    std::size_t done = 0;
    auto write = write_from(slot, text, done);
    const boost::system::error_code ec = co_await std::move(write);
    *writing = false;
    timer.cancel();
    if (!ec) co_return Result<void>{};
    const char* what = done < payload ? "write stdin payload" : "write stdin newline";
    if (!*expired) co_return std::unexpected(Error::from_error_code(ec).context(what));
    if (done > 0 && slot)
        asio::co_spawn(co_await asio::this_coro::executor,
                       finish_on_strand(run, slot, std::move(writers), std::move(text), done), asio::detached);
    co_return std::unexpected(Error(std::string(kInputTimedOut)).context(what));
}

struct ExitWait {
    enum Kind { Exited, Failed, TimedOut } kind;
    int code = 0;
    std::string error;
};

asio::awaitable<ExitWait> wait_exit_for(proc::Child& child, std::optional<std::chrono::milliseconds> limit) {
    if (!limit) {
        auto r = co_await child.wait();
        if (!r) co_return ExitWait{ExitWait::Failed, -1, r.error().chain_text()};
        co_return ExitWait{ExitWait::Exited, *r, {}};
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(*limit);
    auto exit = child.wait();
    auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto done = co_await (std::move(exit) || std::move(expiry));
    if (done.index() == 1) co_return ExitWait{ExitWait::TimedOut, -1, {}};
    auto& r = std::get<0>(done);
    if (!r) co_return ExitWait{ExitWait::Failed, -1, r.error().chain_text()};
    co_return ExitWait{ExitWait::Exited, *r, {}};
}

}  // namespace

std::string_view driver_script_text() { return detail::kDriverScript; }

// ---- the run ----

PyAppRun::PyAppRun(std::string run_id_in, std::string app_id_in, bool headless_in, const asio::any_io_executor& ex)
    : run_id(std::move(run_id_in)), app_id(std::move(app_id_in)), headless(headless_in), stdin_strand_(ex) {}

std::optional<std::pair<std::string, std::string>> parse_failure_marker(std::string_view line) {
    if (line.size() < kFailureMarker.size() || !line.starts_with(kFailureMarker)) return std::nullopt;
    std::string_view rest = line.substr(kFailureMarker.size());
    std::string_view code = rest, message;
    if (auto sep = rest.find("::"); sep != std::string_view::npos) {
        code = rest.substr(0, sep);
        message = rest.substr(sep + 2);
    }
    code = text::trim_white_space(code);
    if (code.empty()) return std::nullopt;
    return std::pair{std::string(code), std::string(text::trim_white_space(message))};
}

namespace {

// Both output pipes of a run, then the mark that its closer waits for before `closed`.
asio::awaitable<void> pump_output(asio::posix::stream_descriptor out, asio::posix::stream_descriptor err,
                                  async::BroadcastSender events, std::shared_ptr<RunHistory> history,
                                  std::string run_id, std::shared_ptr<std::atomic<bool>> ended) {
    co_await (pump_lines(std::move(out), "stdout", events, history, run_id) &&
              pump_lines(std::move(err), "stderr", events, history, run_id));
    ended->store(true);
}

}  // namespace

void spawn_output_pumps(asio::posix::stream_descriptor out, asio::posix::stream_descriptor err,
                        async::BroadcastSender events, std::shared_ptr<RunHistory> history, std::string run_id,
                        std::shared_ptr<std::atomic<bool>> ended) {
    auto ex = out.get_executor();
    (void)async::spawn(ex, kRunnerLog,  // the handle is not needed: the pumps end with their pipes
                       pump_output(std::move(out), std::move(err), std::move(events), std::move(history),
                                   std::move(run_id), std::move(ended)));
}

namespace {

// A foreground script can end on its own (sys.exit in a handler), and nothing else closes a run
// that a client is watching. So once its process has exited the run is closed as a closer would
// close it: the pipes are drained, `closed` comes after the last line, and a later closer (the
// client's own close) finds the child gone and gets the same code. The end of its output is not
// the end of the run: a script may close or redirect its own output and go on.
asio::awaitable<void> close_when_process_exits(std::shared_ptr<PyAppRun> run, proc::ExitWatch watch) {
    auto exiting = watch.exited();
    Result<void> exited = co_await std::move(exiting);
    if (!exited) {
        TLOG_WARN(kRunnerLog, "wait child failed", {"run_id", run->run_id}, {"error", exited.error()});
        co_return;  // the run is left to its closers
    }
    (void)co_await wait_child_exit(std::move(run));
}

// A child that printed and exited at once can be reaped before its last lines are read: they
// go out before `closed`, for which the client stops reading.
asio::awaitable<void> wait_output_end(const std::atomic<bool>& ended, std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended.load() && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<PyAppRun>>> spawn_driver(DriverSpawnRequest request,
                                                                registry::PyAppEntry entry) {
    const fs::path script = entry.script_path;
    const fs::path version_dir = script.parent_path();
    const fs::path app_dir = version_dir.parent_path();
    std::error_code ec;
    if (version_dir.empty() || app_dir.empty() || !fs::is_directory(version_dir, ec) || !fs::is_directory(app_dir, ec))
        co_return fail("pyapp.runner_script_path_invalid: " +
                       i18n::localize("pyapp.runner.script_path_invalid", {{"path", script.string()}}));
    const fs::path python = venv_python_path(entry.app_id, app_dir);
    if (!fs::is_regular_file(python, ec))
        co_return fail("pyapp.runner_python_missing: " +
                       i18n::localize("pyapp.runner.python_missing", {{"path", python.string()}}));

    auto write_driver = async::run_blocking<Result<ScriptFile>>(
        [] { return create_temp_script("driver", "driver.py", detail::kDriverScript); });
    CO_TRY_LET(ScriptFile driver, co_await std::move(write_driver));
    CO_TRY_LET(std::string ctx_json, with_context(records::write_ctx_snapshot(request.ctx), "serialize ctx snapshot"));

    const char* mode = request.headless ? "headless" : "desktop_foreground";
    proc::ChildSpec spec;
    spec.exe = python.string();
    spec.args = proc::python_args({driver.path().string(), script.string()});
    spec.env = proc::python_child_env({{"TAVIK_CTX", ctx_json},
                                       {"TAVIK_MODE", mode},
                                       {"TAVIK_RUN_ID", request.run_id},
                                       {"TAVIK_DAEMON_BASE", request.daemon_base},
                                       {"TAVIK_RUN_TOKEN", request.run_token},
                                       {"PYTHONIOENCODING", "utf-8"},
                                       {"PYTHONUTF8", "1"},
                                       {"PYTHONUNBUFFERED", "1"}});
    spec.stdin_pipe = true;
    spec.own_process_group = true;
    auto ex = co_await asio::this_coro::executor;
    auto child = proc::Child::spawn(ex, spec);
    if (!child)
        co_return std::unexpected(std::move(child).error().context(
            fmt::format("spawn python subprocess for app_id={} run_id={}", entry.app_id, request.run_id)));
    // (A child whose pipes are missing is killed and reaped when `child` goes.)
    if (!child->stdout_pipe().is_open()) co_return fail("stdout pipe missing");
    if (!child->stderr_pipe().is_open()) co_return fail("stderr pipe missing");
    if (!child->stdin_pipe().is_open()) co_return fail("stdin pipe missing");

    auto run = std::make_shared<PyAppRun>(request.run_id, entry.app_id, request.headless, ex);
    run->driver_ = std::move(driver);
    run->stdin_.emplace(run->stdin_strand_, child->stdin_pipe().release());
    std::optional<proc::ExitWatch> watch;
    if (!request.headless) {
        auto opened = proc::ExitWatch::open(ex, *child);
        if (!opened) co_return std::unexpected(std::move(opened).error().context("watch python subprocess"));
        watch.emplace(std::move(*opened));
    }
    spawn_output_pumps(std::move(child->stdout_pipe()), std::move(child->stderr_pipe()), run->events_, run->history_,
                       run->run_id, run->output_ended_);
    run->child_.emplace(std::move(*child));
    run->push(RunStarted{run->run_id});
    if (watch) (void)async::spawn(ex, kRunnerLog, close_when_process_exits(run, std::move(*watch)));
    TLOG_DEBUG(kRunnerLog, "PyApp runner spawned", {"app_id", entry.app_id}, {"run_id", run->run_id}, {"mode", mode});
    co_return run;
}

asio::awaitable<Result<void>> send_input(std::shared_ptr<PyAppRun> run, std::string text,
                                         std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    // One input at a time, so lines never interleave; waiting for an earlier one counts against
    // this one's time.
    asio::steady_timer timer(co_await asio::this_coro::executor, until);
    auto locking = run->stdin_writers_.lock();
    auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto locked = co_await (std::move(locking) || std::move(expiry));
    if (locked.index() == 1)
        co_return std::unexpected(Error(std::string(kInputTimedOut)).context("write stdin payload"));
    async::AsyncMutexGuard writers = std::get<0>(std::move(locked));
    auto write = asio::co_spawn(run->stdin_strand_,
                                write_on_strand(run, run->stdin_, std::move(writers), std::move(text), until),
                                asio::use_awaitable);
    co_return co_await std::move(write);
}

asio::awaitable<std::int32_t> wait_child_exit(std::shared_ptr<PyAppRun> run, StopTimings timings) {
    {
        auto close = asio::co_spawn(run->stdin_strand_, close_stdin_on_strand(run, run->stdin_), asio::use_awaitable);
        co_await std::move(close);
    }
    auto guard = co_await run->child_lock_.lock();
    if (!run->child_) co_return run->exit_code().value_or(-1);
    proc::Child& child = *run->child_;
    ExitWait waited = co_await wait_exit_for(child, timings.close_wait);
    if (waited.kind == ExitWait::Failed) {
        TLOG_WARN(kRunnerLog, "wait child failed", {"run_id", run->run_id}, {"error", waited.error});
    } else if (waited.kind == ExitWait::TimedOut) {
        TLOG_WARN(kRunnerLog, "child did not exit after closing stdin, killing", {"run_id", run->run_id},
                  {"timeout_secs", std::chrono::duration_cast<std::chrono::seconds>(timings.close_wait).count()});
        (void)child.kill_group(SIGTERM);  // false only when it has already gone
        waited = co_await wait_exit_for(child, timings.kill_grace);
        if (waited.kind == ExitWait::TimedOut) {
            (void)child.kill_group(SIGKILL);
            waited = co_await wait_exit_for(child, std::nullopt);
        }
        if (waited.kind == ExitWait::Failed)
            TLOG_WARN(kRunnerLog, "wait child after kill failed", {"run_id", run->run_id}, {"error", waited.error});
    }
    const std::int32_t code = waited.code;
    co_await wait_output_end(*run->output_ended_, timings.output_drain);
    {
        std::lock_guard lock(run->exit_mu_);
        run->exit_code_ = code;  // before `closed`: whoever saw that event finds the run over
    }
    run->push(RunClosed{run->run_id, code});
    run->child_.reset();
    co_return code;
}

namespace {

asio::awaitable<void> close_one(std::shared_ptr<PyAppRun> run, StopTimings timings) {
    auto closing = wait_child_exit(std::move(run), timings);
    (void)co_await std::move(closing);  // the code is in the run's `closed` event
}

}  // namespace

asio::awaitable<void> close_all_runs(std::shared_ptr<RunTable> runs, StopTimings timings) {
    std::vector<std::shared_ptr<PyAppRun>> removed = runs->remove_all_runs();
    if (removed.empty()) co_return;
    TLOG_INFO(kRunnerLog, "Closing PyApp runs", {"count", removed.size()});
    auto ex = co_await asio::this_coro::executor;
    std::vector<async::TaskHandle> closers;
    for (auto& run : removed) closers.push_back(async::spawn(ex, kRunnerLog, close_one(std::move(run), timings)));
    for (const auto& closer : closers) {
        auto done = closer.wait();
        co_await std::move(done);
    }
}

asio::awaitable<std::optional<std::int32_t>> py_app_close(std::shared_ptr<RunTable> runs, std::string run_id) {
    auto run = runs->remove_run(run_id);
    if (!run) co_return std::nullopt;
    co_return co_await wait_child_exit(std::move(run));
}

}  // namespace tavik::pyapp
