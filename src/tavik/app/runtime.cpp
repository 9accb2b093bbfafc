#include "tavik/app/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <exception>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "tavik/app/async_main.hpp"
#include "tavik/async/late_workers.hpp"
#include "tavik/async/loop_growth.hpp"

namespace tavik::app {

namespace asio = boost::asio;

namespace {

// The loop threads only run handlers that never block (blocking work has workers of its own),
// and they share one queue: a handler queued while some of them sleep wakes one, and a stream's
// next step, a relayed frame or a request's reply, mostly runs on another thread than the last.
// The more threads, the more of those wake-ups and hand-overs: on a 15-processor machine a thread
// per processor cost a frame of the cloud link four times the processor time that four threads
// do, and doubled the p99 of GET /health at 64 connections, for no more requests per second.
// Four keep requests and streams side by side without that; more pay only at a thousand
// connections of an empty endpoint. Never more than the processors the process may run on
// (taskset, a container's cpuset): the extra threads would only take turns.
constexpr unsigned kMaxLoopThreads = 4;

unsigned loop_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        processors = static_cast<unsigned>(CPU_COUNT(&set));
    return std::min(processors, kMaxLoopThreads);
}

Result<int> from_exception(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return fail(ex.what());
    } catch (...) {
        return fail("unknown failure");
    }
}

}  // namespace

Result<int> run_on_runtime(Cli cli, bool multi_threaded) {
    try {
        unsigned threads = multi_threaded ? loop_threads() : 1;
        asio::io_context ioc(static_cast<int>(threads));
        std::promise<Result<int>> done;
        auto finished = done.get_future();
        asio::co_spawn(ioc, async_main(std::move(cli)), [&](std::exception_ptr e, Result<int> r) {
            done.set_value(e ? from_exception(e) : std::move(r));
            ioc.stop();
        });
        if (!multi_threaded) {
            ioc.run();
        } else {
            // This thread runs the loop from the start; the others join it when the command asks
            // (async::grow_loop_threads), and serve until the command ends.
            async::LateWorkers workers(ioc, threads - 1);
            async::install_loop_growth(ioc, [&workers] { workers.start(); });
            auto work = asio::make_work_guard(ioc);
            ioc.run();
            work.reset();
            workers.join();
        }
        if (finished.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            return fail("the runtime stopped before the command ended");
        return finished.get();
    } catch (const std::system_error& e) {
        return std::unexpected(Error::from_error_code(e.code()));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace tavik::app
