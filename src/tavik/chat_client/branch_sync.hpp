#pragma once
// The model and parameters stored on a chat's current branch, taken over by the session: asked
// from the daemon (GET /api/chats/branch/detail) at the start of the loop and after /new, /clear,
// /cd and /open. A failed request leaves both as they were.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavik/chat_client/chat_params.hpp"
#include "tavik/json/value.hpp"
#include "tavik/records/cloud_chat.hpp"

namespace tavik::chat_client {

// "/api/chats/branch/detail?chatId=<id or 0>", with "&folderId=<f>" only without a chat and
// with a folder above 0.
std::string branch_detail_target(std::optional<std::int64_t> chat_id, std::int64_t folder_id);

// The parameters a branch detail reply holds: values of the wrong JSON type count as absent.
records::ChatParams params_from_branch_detail(const json::Value& reply);
// The first string of its "models" when that is not empty.
std::optional<std::string> model_from_branch_detail(const json::Value& reply);

// Replaces `params` and `model` from the daemon's branch detail; on failure prints
// "[Error] …" on standard error and keeps both. `cli_models` are the --model values, the
// fallback when the branch names no model.
boost::asio::awaitable<void> sync_branch_params(std::optional<std::int64_t> chat_id, std::int64_t folder_id,
                                                const std::vector<std::string>& cli_models, std::uint16_t port,
                                                ModelChoice& model, records::ChatParams& params);

}  // namespace tavik::chat_client
