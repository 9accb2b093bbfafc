/*
 * Turns the sign-in state into a cloud client, or into the finished reply that refuses the
 * request. Both checks return an expected whose error is a response, so a caller can return it as
 * it is. One takes the client the shared state holds at that moment; the other reads the stored
 * token on every call and builds a new client with it.
 */
#include "tavik/api/chat_login.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "tavik/api/common/error_reply.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/secret/secret_store.hpp"
#include "tavik/state/app_state.hpp"

namespace tavik::api {

namespace asio = boost::asio;

http::Response not_logged_in_reply() {
    return error_reply(401, "auth_required", i18n::localize("cli.error.not_logged_in"));
}

std::expected<seed::ChatExtrasClient, http::Response> require_seed_client(const StateRef& state) {
    auto client = state->chat_extras().get();
    if (!client) return std::unexpected(not_logged_in_reply());
    return std::move(*client);
}

asio::awaitable<std::expected<seed::ChatStreamClient, http::Response>> require_stream_client(StateRef state) {
    const auto store = secret::SecretStore::open();
    std::string key = "auth_token";
    auto token = co_await store.async_retrieve(key);
    // The result has two layers: a store that fails is the error, and a store that works but holds
    // no token is an empty optional.
    if (!token) co_return std::unexpected(error_reply(500, "keyring_error", token.error().message()));
    if (!*token) co_return std::unexpected(not_logged_in_reply());
    // The shared client outlives this request: it is made on the loop itself, not on the strand
    // of the connection that happens to come first.
    const auto here = co_await asio::this_coro::executor;
    // target gives null when the executor is not a strand of this type, and the executor then
    // serves as it is.
    const auto* strand = here.target<asio::strand<asio::any_io_executor>>();
    const asio::any_io_executor ex = strand ? strand->get_inner_executor() : here;
    seed::ChatStreamClient client{state->config().seed.rest_url, std::move(**token), state->chat_stream_http(ex)};
    co_return client;
}

}  // namespace tavik::api
