#pragma once
// `tavik app generate`: one AI generation turn on an app, streamed to the terminal.

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavik/chat_client/attachments.hpp"
#include "tavik/cli/records.hpp"
#include "tavik/error.hpp"
#include "tavik/json/value.hpp"

namespace tavik::dispatch {

using chat_client::Attachment;
using chat_client::upload_attachment;

// The turn body: appId, content, includeCurrent, userFileIds (with attachments), then the
// generation parameters that are set (edit mode and reasoning effort upper-cased).
json::Value generate_request_body(const cli::app_command::Generate& args, const std::string& app_id,
                                  const std::string& prompt, const std::vector<Attachment>& attachments);

// The exit status: 0, or 1 once a failed generation was reported.
boost::asio::awaitable<Result<int>> run_app_generate(cli::app_command::Generate args);

}  // namespace tavik::dispatch
