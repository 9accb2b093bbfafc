#pragma once
// run_captured with a time limit (see child.hpp for the children themselves).
//
//     auto out = co_await proc::run_captured_until(spec, std::chrono::steady_clock::now() + 30s);
//     if (out && !*out) ...  // timed out: the child's group is gone, nothing of it remains

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"
#include "tavik/proc/child.hpp"

namespace tavik::proc {

// As run_captured, but gives up at `deadline` (none: no limit) and then yields nullopt: the child,
// and with it its whole group when it has one of its own, gets SIGKILL and is reaped in the
// background, so nothing it started runs on and no zombie stays. What it wrote until then is
// dropped.
boost::asio::awaitable<Result<std::optional<ChildOutput>>> run_captured_until(
    ChildSpec spec, std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace tavik::proc
