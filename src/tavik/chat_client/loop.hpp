#pragma once
// The interactive side of `tavik chat`: a banner, then prompt, message, reply, until the user
// leaves (/exit, /quit or the end of input). Slash commands change the session between turns;
// media still being made is polled in the background and shows over the prompt when ready.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tavik/chat_client/chat_command.hpp"
#include "tavik/chat_client/chats_browser.hpp"
#include "tavik/chat_client/session.hpp"
#include "tavik/cli/records.hpp"
#include "tavik/error.hpp"
#include "tavik/json/value.hpp"

namespace tavik::chat_client {

// Fails only when no daemon can be found or started.
boost::asio::awaitable<Result<void>> run_multiturn_loop(cli::ChatArgs args, std::optional<std::string> first_message,
                                                        bool styled, EnsureDaemon ensure_daemon, ChatListing listing);

// A turn's request: folderId, models, content, then chatId / branchId / userFileIds when there
// are some, then the parameters.
json::Value turn_body(const ChatSession& session, const std::string& content);

// Takes the outcome's ids where the session has none; true when that completed the pair.
bool take_outcome_ids(ChatSession& session, const StreamOutcome& outcome);

}  // namespace tavik::chat_client
