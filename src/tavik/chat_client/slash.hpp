#pragma once
// The slash commands of the interactive chat: the text after "/" (trimmed) is a command word and
// its argument. Every command reports its own problems on the terminal; the result says whether
// the conversation goes on (false only for /exit and /quit).

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tavik/chat_client/session.hpp"

namespace tavik::chat_client {

boost::asio::awaitable<bool> run_slash_command(std::string_view line, ChatSession& session);

// The 14 lines of /help, each with its line feed.
std::string slash_help_text();

}  // namespace tavik::chat_client
