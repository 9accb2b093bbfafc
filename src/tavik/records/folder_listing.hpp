#pragma once
// The three mappings of a folder reference into the entries of the local chat and folder
// listings. Each gives nothing for a reference that has no entry of its kind; callers map every
// reference of a page in order and keep what comes out, so the entries keep the page's order.
//
//   chat_entry_to_json     {branchCount, id, message_count, pinned, referenceId, title} for any
//                          reference with a chat payload ("type" not looked at)
//   list_item_to_json      {kind:"CHAT", id, pinned, chat:{branchCount, id, messageCount, name}}
//                          or {kind:"FOLDER", id, pinned, folder:{description, id, name}};
//                          only for the exact types "CHAT" and "FOLDER" with their payload
//   folder_entry_to_json   {description, id, name, pinned} for any reference with a folder
//
// A chat payload is the cloud's free JSON: a number that is missing, not an integer or out of
// the signed 64-bit range reads as 0, a name that is not text as "".

#include <cstdint>
#include <optional>
#include <string_view>

#include "tavik/json/value.hpp"
#include "tavik/records/cloud_chat.hpp"

namespace tavik::records {

std::optional<json::Value> chat_entry_to_json(const FolderReference& ref);
std::optional<json::Value> list_item_to_json(const FolderReference& ref);
std::optional<json::Value> folder_entry_to_json(const FolderReference& ref);

}  // namespace tavik::records
