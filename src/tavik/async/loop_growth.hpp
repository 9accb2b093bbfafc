#pragma once
// The loop threads that a runtime starts only once its program asks for them. A daemon's start
// is one step after another and needs a single thread; the others only serve requests, so they
// start after the ready line instead of before the bind.
//
//     async::install_loop_growth(ioc, [&] { /* start the other loop threads */ });  // the runtime
//     async::grow_loop_threads(ex);  // the daemon, once ready: runs it once; without it, nothing

#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

namespace tavik::async {

// `grow` runs at most once, on the thread that first calls grow_loop_threads.
void install_loop_growth(boost::asio::execution_context& ctx, std::function<void()> grow);
void grow_loop_threads(const boost::asio::any_io_executor& ex);

}  // namespace tavik::async
