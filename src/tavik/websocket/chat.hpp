#pragma once
// "chat": one user turn sent to several cloud models at once. The turn is recorded in the
// conversation memory (a user node unless it regenerates, an assistant node with one empty
// message per model), announced to every client ("user_appended", "node_created", "status"),
// and then one chat_completion per model goes over the cloud link, each registered under its
// request id so that the link's replies find their message. Lock order: the link client, then
// the table of chat requests; the memory is never held with either.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavik/async/broadcast.hpp"
#include "tavik/error.hpp"
#include "tavik/json/value.hpp"

namespace tavik::state {
class AppState;
}
namespace tavik::link {
class LinkState;
}

namespace tavik::websocket {

// The non-empty strings of "models" in their order, duplicates kept; else a non-empty "model";
// else "default". Never empty.
std::vector<std::string> models_from_request(const json::Value& message);

// The first `count` code points of a UTF-8 text.
std::string first_code_points(const std::string& text, std::size_t count);

// Fails only when the memory refuses a message (nothing has been written then); every other
// problem reaches the clients as an "error" frame.
boost::asio::awaitable<Result<void>> handle_chat_message(const json::Value& message,
                                                         const async::BroadcastSender& events,
                                                         const std::shared_ptr<state::AppState>& state,
                                                         const std::shared_ptr<link::LinkState>& link);

}  // namespace tavik::websocket
