#pragma once
// The login check of the chat endpoints that call the cloud over REST: a copy of the signed-in
// user's chat-extras client (the slot's lock is held only for the copy), or the reply 401
// {"errorCode":"auth_required","message":<"cli.error.not_logged_in" translated>,"success":false}.
//
//     auto client = require_seed_client(state);
//     if (!client) co_return std::move(client.error());

#include <expected>

#include "tavik/http/api/extract.hpp"
#include "tavik/http/message.hpp"
#include "tavik/seed/chat_extras.hpp"

namespace tavik::http::api {

std::expected<seed::ChatExtrasClient, Response> require_seed_client(const StateRef& state);

// The 401 reply of a signed-out request.
Response not_logged_in_reply();

}  // namespace tavik::http::api
