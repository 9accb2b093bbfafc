/*
 * Finishes any update check before dispatching, so the command waits for it; dispatch's result is
 * returned unchanged.
 */
#include "tavik/app/async_main.hpp"

#include "tavik/dispatch/dispatch.hpp"
#include "tavik/update/silent_check.hpp"

namespace tavik::app {

boost::asio::awaitable<Result<int>> async_main(Cli cli) {
    if (!skips_update_check(cli)) co_await update::silent_update_check();
    co_return co_await dispatch::dispatch_command(std::move(cli));
}

}  // namespace tavik::app
