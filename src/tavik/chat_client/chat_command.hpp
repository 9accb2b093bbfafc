#pragma once
// `tavik chat`: with --oneshot, one message through the local daemon, the reply streamed to
// standard output as it is produced, the media still being made waited for, and a last line
// {"branchId":…,"chatId":…} that a script passes back with --branch-id / --chat-id. Without it,
// the interactive loop.
//
// Standard output holds only the reply, the media lines and that last line; everything else
// (warnings, progress, attachment lines, tool notes, error lines) goes to standard error. Error
// events and daemon error statuses are reported there and the command still succeeds.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavik/chat_client/chats_browser.hpp"
#include "tavik/chat_client/reply_stream.hpp"
#include "tavik/cli/records.hpp"
#include "tavik/error.hpp"
#include "tavik/json/value.hpp"

namespace tavik::chat_client {

// Finds or starts the daemon and gives its port; the dispatcher hands its own in.
using EnsureDaemon = std::function<boost::asio::awaitable<Result<std::uint16_t>>()>;

// `listing` fetches and renders the pages of /chats (the `chats` command's halves).
boost::asio::awaitable<Result<void>> run_chat_command(cli::ChatArgs args, EnsureDaemon ensure_daemon,
                                                      ChatListing listing = {});

// The one-shot request: folderId always, models, content as typed, chatId / branchId /
// userFileIds only when there are some, then the parameters.
json::Value oneshot_body(const cli::ChatArgs& args, const std::string& model,
                         const std::vector<std::int64_t>& user_file_ids);
// {"branchId":…,"chatId":…}: the stream's ids, else the options', else null.
std::string oneshot_final_line(const StreamOutcome& outcome, const cli::ChatArgs& args);

}  // namespace tavik::chat_client
