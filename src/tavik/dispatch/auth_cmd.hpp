#pragma once
// login, logout and whoami: the daemon holds the sign-in, so each command is a client of the
// daemon's /api/auth routes (started in the background when none runs).

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tavik/daemon_client/client.hpp"
#include "tavik/error.hpp"

namespace tavik::dispatch {

// E-mail sign-in: the address and the code from the options or typed at the prompts (a code is
// requested first unless --code gives one). --user-id, the test sign-in by user id, is refused
// with a text of its own: the daemon offers no such sign-in.
boost::asio::awaitable<Result<void>> run_login_command(std::optional<std::string> email,
                                                       std::optional<std::string> code,
                                                       std::optional<std::string> user_id);
boost::asio::awaitable<Result<void>> run_logout_command(bool all);
boost::asio::awaitable<Result<void>> run_whoami_command();

// The name a successful sign-in reply welcomes: user.username, user.email or user.id when it is
// a string, else `fallback`. A failed reply gives "Login failed: <error or 'unknown error'>".
Result<std::string> read_login_reply(const daemon_client::Reply& reply, const std::string& fallback);

}  // namespace tavik::dispatch
