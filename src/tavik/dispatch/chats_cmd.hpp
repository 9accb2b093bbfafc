#pragma once
// `tavik chats`: one page of a folder's chats and sub-folders from the daemon's
// GET /api/chats/list, printed as a list or, with --json, as the reply itself.
//
//   · chats list (folderId=0, order=DEFAULT)
//     [C] #42       Trip plan  (12 msgs / 1 branches)  ★pinned
//     [F] #7        Work
//   · page 1/1 · 2 item(s)
//
// `fetch_chat_list` and `print_chat_list` are the two halves, shared with the chat client's
// /chats command; `truncate_chars` shortens table cells of the app listings.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tavik/chat_client/chats_browser.hpp"
#include "tavik/cli/records.hpp"
#include "tavik/error.hpp"
#include "tavik/json/value.hpp"

namespace tavik::dispatch {

// Sends page and size as given (callers normalise them). The reply body as JSON (null when it is
// not JSON); a status outside 2xx is the reply's message (or error) text, else "chats list
// failed", with the status: "orderBy must be DEFAULT or EARLIEST, got x (400 Bad Request)".
boost::asio::awaitable<Result<json::Value>> fetch_chat_list(std::uint16_t port, std::int64_t folder_id,
                                                            std::optional<std::string> name, std::optional<bool> pinned,
                                                            std::string order, std::uint32_t page, std::uint32_t size);

// The entry lines of one reply page (or "  (empty)") and its page line, without a heading.
// Names from the cloud are shown whole, line breaks kept, other control characters as U+FFFD.
std::string render_chat_list(const json::Value& reply);
void print_chat_list(const json::Value& reply);

// Line feeds and carriage returns become spaces; a text of more than `max` characters (code
// points, not display columns) becomes its first `max` characters and "…".
std::string truncate_chars(std::string_view text, std::size_t max);

boost::asio::awaitable<Result<void>> run_chats_command(cli::command::Chats args);

// The two halves for the chat loop's /chats.
chat_client::ChatListing chat_listing();

}  // namespace tavik::dispatch
