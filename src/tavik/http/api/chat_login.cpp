/*
 * Turns a missing chat-extras client into the 401 reply, so a handler gets either a client to call
 * with or a response it can return as it stands.
 */
#include "tavik/http/api/chat_login.hpp"

#include "tavik/http/api/error_reply.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/state/app_state.hpp"

namespace tavik::http::api {

Response not_logged_in_reply() {
    return error_reply(401, "auth_required", i18n::localize("cli.error.not_logged_in"));
}

std::expected<seed::ChatExtrasClient, Response> require_seed_client(const StateRef& state) {
    auto client = state->chat_extras().get();
    if (!client) return std::unexpected(not_logged_in_reply());
    return std::move(*client);
}

}  // namespace tavik::http::api
