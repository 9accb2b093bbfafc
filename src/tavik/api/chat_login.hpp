#pragma once
// The two sign-in checks of the chat endpoints. Each gives what the endpoint needs to call the
// cloud, or the reply to answer with, ready to return:
//   require_seed_client    a copy of the shared chat-extras client; 401 "auth_required" while
//                          the slot is empty (signed out, or the link never started)
//   require_stream_client  the stream endpoints' client, built from the token stored right now:
//                          401 "auth_required" with no token, 500 "keyring_error" with the
//                          store's text when the store fails
// Neither holds a lock beyond copying a value out, and the token is read off the event loop.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "tavik/api/common/extract.hpp"
#include "tavik/http/message.hpp"
#include "tavik/seed/chat_extras.hpp"
#include "tavik/seed/chat_stream.hpp"

namespace tavik::api {

// 401 {"errorCode":"auth_required","message":<translated cli.error.not_logged_in>,"success":false}
http::Response not_logged_in_reply();

std::expected<seed::ChatExtrasClient, http::Response> require_seed_client(const StateRef& state);

boost::asio::awaitable<std::expected<seed::ChatStreamClient, http::Response>> require_stream_client(StateRef state);

}  // namespace tavik::api
