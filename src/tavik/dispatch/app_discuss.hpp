#pragma once
// `tavik app discuss`: a line-based conversation with the AI about one app. Each plain line is a
// discussion turn (POST /api/apps/discuss), `/generate` a generation turn (POST
// /api/apps/message); the other slash commands change the model, parameters, include switch,
// tools and queued attachments for the next turns. Nothing of the session is saved.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavik/chat_client/attachments.hpp"
#include "tavik/cli/records.hpp"
#include "tavik/dispatch/app_params.hpp"
#include "tavik/error.hpp"
#include "tavik/json/value.hpp"

namespace tavik::dispatch {

struct DiscussSession {
    std::uint16_t port = 0;
    std::string app_id;
    std::string app_name;
    std::optional<std::string> model;           // never empty
    std::optional<std::string> fallback_model;  // --model, for the parameter refresh
    AppParams params;                           // without model and user files
    bool include_current = false;
    std::vector<chat_client::Attachment> attachments;
    bool bracketed_paste = false;
};

// The app's stored parameters, replacing the session's entirely: string tools; any number as a
// 32-bit float; whole numbers 0..2^32-1 for the token count and the window; edit mode and
// reasoning effort as stored.
AppParams params_from_app_record(const json::Value& record);

// Applies the app detail once at start; the app's name when the detail had one. A failure keeps
// the current values and shows only in the log.
boost::asio::awaitable<std::optional<std::string>> sync_app_detail_params(std::uint16_t port, std::string app_id,
                                                                          std::optional<std::string> fallback_model,
                                                                          std::optional<std::string>& model,
                                                                          AppParams& params);

// The body of one turn: appId, content, includeCurrent, model when set, userFileIds when files
// are queued, then the parameters without the model.
json::Value discuss_turn_body(const DiscussSession& session, const std::string& content);

// The command word and its argument of a line that started with "/" (the slash dropped).
struct DiscussCommand {
    std::string word;
    std::string arg;
};
DiscussCommand split_discuss_command(std::string_view line);

// One message of the user: the next line (continuation lines and pasted blocks joined), nothing
// at the end of input.
using DiscussInput = std::function<boost::asio::awaitable<Result<std::optional<std::string>>>()>;

boost::asio::awaitable<Result<void>> run_app_discuss(cli::app_command::Discuss args, DiscussInput input);
// The messages of the process's one standard-input reader.
DiscussInput typed_messages();

}  // namespace tavik::dispatch
