/*
 * Builds listing entries from a folder reference by picking members out of its chat or folder
 * payload. Chat payloads are loose JSON and go through helpers that replace unusable values, while
 * folder payloads are already typed and are copied directly. An entry is either complete or not
 * made at all, so callers never see a half-filled object.
 */
#include "tavik/records/folder_listing.hpp"

#include <cstdint>
#include <string_view>

namespace tavik::records {

namespace {

// A value of the wrong kind becomes 0 with no error: "12" and 2.0 both give 0.
std::int64_t chat_number(const json::Value& chat, std::string_view key) {
    return json::integer_member(chat, key).value_or(0);
}

// The payload may be something other than an object, such as [1], so its shape is checked before
// the lookup.
std::string chat_name(const json::Value& chat) {
    if (!chat.is_object()) return {};
    auto it = chat.find("name");
    return it != chat.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A folder without a description still gets the key, with null as its value.
json::Value description_of(const FolderBrief& f) {
    return f.description ? json::Value(*f.description) : json::Value(nullptr);
}

}  // namespace

std::optional<json::Value> chat_entry_to_json(const FolderReference& ref) {
    if (!ref.chat) return std::nullopt;
    const json::Value& chat = *ref.chat;
    json::Value e = json::Value::object();
    e["branchCount"] = chat_number(chat, "branchCount");
    e["id"] = chat_number(chat, "id");
    e["message_count"] = chat_number(chat, "messageCount");
    e["pinned"] = ref.pinned;
    // Here "id" is the chat's own id, so the reference's id needs this separate key.
    e["referenceId"] = ref.id;
    e["title"] = chat_name(chat);
    return e;
}

std::optional<json::Value> list_item_to_json(const FolderReference& ref) {
    json::Value item = json::Value::object();
    if (ref.type == "CHAT" && ref.chat) {
        const json::Value& chat = *ref.chat;
        json::Value c = json::Value::object();
        c["branchCount"] = chat_number(chat, "branchCount");
        c["id"] = chat_number(chat, "id");
        c["messageCount"] = chat_number(chat, "messageCount");
        c["name"] = chat_name(chat);
        item["chat"] = std::move(c);
    } else if (ref.type == "FOLDER" && ref.folder) {
        json::Value f = json::Value::object();
        f["description"] = description_of(*ref.folder);
        f["id"] = ref.folder->id;
        f["name"] = ref.folder->name;
        item["folder"] = std::move(f);
    } else {
        return std::nullopt;
    }
    // At this level "id" is the reference's id; the payload's id sits in the nested object.
    item["id"] = ref.id;
    item["kind"] = ref.type;
    item["pinned"] = ref.pinned;
    return item;
}

std::optional<json::Value> folder_entry_to_json(const FolderReference& ref) {
    if (!ref.folder) return std::nullopt;
    json::Value e = json::Value::object();
    e["description"] = description_of(*ref.folder);
    e["id"] = ref.folder->id;
    e["name"] = ref.folder->name;
    e["pinned"] = ref.pinned;
    return e;
}

}  // namespace tavik::records
