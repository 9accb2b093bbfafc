// Minimal entry until the command-line parser and the program entry are wired:
// `tavik start [--host H] [--port P]` runs the daemon in the foreground.
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "tavik/server/run_server.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] != "start") {
        std::fputs("usage: tavik start [--host H] [--port P]\n", stderr);
        return 2;
    }
    std::string host = "127.0.0.1";
    unsigned long port = 3000;
    for (size_t i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--host") host = args[i + 1];
        else if (args[i] == "--port") port = std::stoul(args[i + 1]);
    }
    boost::asio::io_context io;
    tavik::Result<void> result;
    boost::asio::co_spawn(io, tavik::server::run_server(host, static_cast<std::uint16_t>(port)),
                          [&](std::exception_ptr, tavik::Result<void> r) { result = std::move(r); });
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < n; ++i) workers.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : workers) t.join();
    if (!result) {
        std::fprintf(stderr, "Error: %s\n", result.error().report().c_str());
        return 1;
    }
    return 0;
}
