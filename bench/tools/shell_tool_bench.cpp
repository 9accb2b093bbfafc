// What the shell tool adds to starting a command: ShellTool::execute of `true` (argument reading,
// the child's environment, pipes read on the event loop, the exit awaited through a pidfd, the
// result object) beside a bare posix_spawn of `/bin/sh -c true` and a blocking waitpid.

#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <benchmark/benchmark.h>

#include "tavik/tools/shell_tool.hpp"

extern char** environ;

namespace {

void BM_ShellToolTrue(benchmark::State& state) {
    tavik::tools::ShellTool tool;
    boost::asio::io_context io;
    const tavik::json::Value args = {{"command", "true"}};
    for (auto _ : state) {
        auto fut = boost::asio::co_spawn(io, tool.execute(args), boost::asio::use_future);
        io.restart();
        io.run();
        auto r = fut.get();
        if (!r || (*r)["exit_code"] != 0) state.SkipWithError("shell tool failed");
    }
}
BENCHMARK(BM_ShellToolTrue)->UseRealTime();

void BM_PosixSpawnShTrue(benchmark::State& state) {
    char sh[] = "/bin/sh", dash_c[] = "-c", cmd[] = "true";
    char* argv[] = {sh, dash_c, cmd, nullptr};
    for (auto _ : state) {
        pid_t pid = -1;
        if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}
BENCHMARK(BM_PosixSpawnShTrue)->UseRealTime();

}  // namespace
