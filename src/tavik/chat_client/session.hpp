#pragma once
// What an interactive chat keeps from one turn to the next. The loop owns it; slash commands
// change its parts; background polls share only the registry.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavik/chat_client/attachments.hpp"
#include "tavik/chat_client/chat_params.hpp"
#include "tavik/chat_client/chats_browser.hpp"
#include "tavik/chat_client/video_poll.hpp"
#include "tavik/records/cloud_chat.hpp"

namespace tavik::chat_client {

struct ChatSession {
    std::uint16_t port = 0;
    bool styled = false;  // replies rendered as styled markdown
    ModelChoice model;
    std::optional<std::int64_t> chat_id;  // absent: the next message starts a new chat
    std::optional<std::int64_t> branch_id;
    std::int64_t folder_id = 0;           // 0: the root folder
    std::vector<Attachment> attachments;  // sent with the next message
    records::ChatParams params;
    ChatsBrowseState browse;
    std::shared_ptr<VideoPollRegistry> polls = std::make_shared<VideoPollRegistry>();
    std::vector<std::string> cli_models;  // the --model values, the fallback of a branch without a model
    ChatListing listing;
};

}  // namespace tavik::chat_client
