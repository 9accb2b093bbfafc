#pragma once
// `/chats`: searches the folders and chats of the current folder and pages through the result.
//
//   /chats [words] [--pinned] [--order default|earliest]   a new search, page 1
//   /chats next | n | prev | p | page <N>                  another page of the last search
//
// Fetching and printing a page are the `chats` command's; the dispatcher hands them in.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"
#include "tavik/json/value.hpp"
#include "tavik/term/out.hpp"

namespace tavik::chat_client {

struct ChatsQuery {
    std::int64_t folder_id = 0;
    std::optional<std::string> name;
    std::optional<bool> pinned;
    std::string order;
    std::uint32_t page = 1;
    std::uint32_t size = 50;
};

struct ChatListing {
    // One page of GET /api/chats/list: the reply's JSON, or the failure text.
    std::function<boost::asio::awaitable<Result<json::Value>>(std::uint16_t port, ChatsQuery query)> fetch;
    // The entry lines and the page line of a reply, control characters of names neutralised.
    std::function<std::string(const json::Value& reply)> render;
};

struct ChatsBrowseState {
    std::string order = "DEFAULT";
    std::optional<std::string> name;
    std::int64_t folder_id = 0;
    std::uint32_t page = 1;
    std::uint32_t page_size = 50;
    std::uint32_t total_pages = 0;  // 0: not reported yet
    bool listed = false;            // a search has set the state
    std::optional<bool> pinned;     // true only when the last search asked for pinned entries

    static ChatsBrowseState start(std::int64_t folder_id) {
        ChatsBrowseState s;
        s.folder_id = folder_id;
        return s;
    }
};

// The whole command on its argument; the failure line goes to `err`, every other line to `out`.
boost::asio::awaitable<void> run_slash_chats(std::string argument, ChatsBrowseState& state, std::int64_t session_folder,
                                             std::uint16_t port, const ChatListing& listing, term::Sink& out,
                                             term::Sink& err);

}  // namespace tavik::chat_client
