#pragma once
// At a start with a surviving sign-in, tells the local clients who is signed in: fetches the
// profile once and broadcasts auth_changed (signed in, with the profile or with a null user when
// the fetch fails — a stored token is never judged expired here). Changes no state; silent when
// no token is stored, the store cannot be read or no client can be built.

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace tavik::state {
class AppState;
}

namespace tavik::server {

boost::asio::awaitable<void> restore_signin_profile_task(std::shared_ptr<state::AppState> state);

}  // namespace tavik::server
