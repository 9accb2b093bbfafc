#include "tavik/dispatch/dispatch.hpp"

#include "tavik/app/command_line.hpp"
#include "tavik/server/run_server.hpp"

namespace tavik::dispatch {

boost::asio::awaitable<Result<void>> dispatch_command(cli::Cli cli) {
    if (auto* start = std::get_if<cli::command::Start>(&cli.command); start && !start->detach)
        co_return co_await server::run_server(std::move(start->host), start->port);
    co_return failf("`tavik {}` is not available yet", app::command_name(cli));
}

}  // namespace tavik::dispatch
