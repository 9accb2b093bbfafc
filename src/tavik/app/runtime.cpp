#include "tavik/app/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <exception>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "tavik/app/async_main.hpp"
#include "tavik/async/loop_growth.hpp"
#include "tavik/async/loops.hpp"

namespace tavik::app {

namespace asio = boost::asio;

namespace {

// One loop thread per processor the process may run on (taskset, a container's cpuset), each with
// an event loop of its own: a connection stays on the loop that accepted it, so more threads add
// processors without adding hand-overs between them.
unsigned loop_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        processors = static_cast<unsigned>(CPU_COUNT(&set));
    return processors;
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
        async::Loop ioc(1);
        std::promise<Result<int>> done;
        auto finished = done.get_future();
        asio::co_spawn(ioc, async_main(std::move(cli)), [&](std::exception_ptr e, Result<int> r) {
            done.set_value(e ? from_exception(e) : std::move(r));
            ioc.stop();
        });
        if (!multi_threaded) {
            ioc.run();
        } else {
            // This thread runs the home loop from the start; the other loops start when the
            // command asks (async::grow_loop_threads), and serve until the command ends.
            async::LoopThreads loops(ioc, threads - 1);
            async::install_loop_growth(ioc, [&loops] { loops.start(); });
            auto work = asio::make_work_guard(ioc);
            ioc.run();
            work.reset();
            loops.stop();
            loops.join();
            loops.shutdown();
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
