/*
 * Pairs each reply record with a constexpr json_record overload that ties its members to JSON
 * keys, one list serving both reading and writing. The order of that list is also each member's
 * position in the array form, so moving an entry changes which array element it reads. Keys must
 * match in case, and unknown ones are passed over. ChatParams stands apart: it has no json_record
 * and only writes onto a body the caller already holds.
 */
#pragma once
// Records of the cloud chat API, read from the `data` of its replies and written back to local
// clients with every key present (absent optional members as null):
//   ChatBranchDetailVo, ChatBranchName, ChatStreamActiveVo, ReasonedContentVo   branches
//   FolderReference                                                              folder/chat lists
//   ChatMessageNodeVo, ChatMessageItemVo, ChatMessageStatusVo                   messages
//   ChatToolInfo                                                                 the tool catalogue
// and ChatParams, the model parameters the command-line chat client adds to every chat turn.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavik/json/record.hpp"
#include "tavik/json/value.hpp"
#include "tavik/records/cloud_files.hpp"

namespace tavik::records {

// Only id must arrive. The rest are optional, so a setting the service leaves out stays distinct
// from one sent as 0, false or an empty list.
struct ChatBranchDetailVo {
    std::int64_t id = 0;
    std::optional<std::int64_t> chat_id;
    std::optional<std::string> name;
    std::optional<std::int64_t> message_count;
    std::optional<std::vector<std::string>> models;
    std::optional<std::vector<std::string>> tools;
    std::optional<std::vector<std::string>> tags;
    std::optional<bool> main;
    std::optional<std::int64_t> message_window_size;
    std::optional<std::int64_t> maximum_token_count;
    // A whole JSON number is accepted as well: 1 is read as 1.0.
    std::optional<double> temperature;
    std::optional<double> nucleus_sampling;
    std::optional<double> frequency_penalty;
    std::optional<double> presence_penalty;
    std::optional<std::string> reasoning_effort;
    std::optional<std::string> image_size;
    std::optional<std::string> image_aspect_ratio;
    std::optional<bool> use_knowledge;
    std::optional<std::string> audio_voice;
    std::optional<std::string> audio_format;
    std::optional<std::string> video_aspect_ratio;
    std::optional<std::string> video_resolution;
    std::optional<std::int64_t> video_duration;
    std::optional<bool> video_generate_audio;
    bool operator==(const ChatBranchDetailVo&) const = default;
};
constexpr auto json_record(json::tag<ChatBranchDetailVo>) {
    using B = ChatBranchDetailVo;
    // optional_defaulted treats a missing key, a null and an array that ends early alike, as
    // absent. So [7] is a complete branch with id 7, while [] fails with length 0 because id has
    // no default.
    return json::record<B>("ChatBranchDetailVo", json::required<&B::id>("id"),
                           json::optional_defaulted<&B::chat_id>("chatId"), json::optional_defaulted<&B::name>("name"),
                           json::optional_defaulted<&B::message_count>("messageCount"),
                           json::optional_defaulted<&B::models>("models"), json::optional_defaulted<&B::tools>("tools"),
                           json::optional_defaulted<&B::tags>("tags"), json::optional_defaulted<&B::main>("main"),
                           json::optional_defaulted<&B::message_window_size>("messageWindowSize"),
                           json::optional_defaulted<&B::maximum_token_count>("maximumTokenCount"),
                           json::optional_defaulted<&B::temperature>("temperature"),
                           json::optional_defaulted<&B::nucleus_sampling>("nucleusSampling"),
                           json::optional_defaulted<&B::frequency_penalty>("frequencyPenalty"),
                           json::optional_defaulted<&B::presence_penalty>("presencePenalty"),
                           json::optional_defaulted<&B::reasoning_effort>("reasoningEffort"),
                           json::optional_defaulted<&B::image_size>("imageSize"),
                           json::optional_defaulted<&B::image_aspect_ratio>("imageAspectRatio"),
                           json::optional_defaulted<&B::use_knowledge>("useKnowledge"),
                           json::optional_defaulted<&B::audio_voice>("audioVoice"),
                           json::optional_defaulted<&B::audio_format>("audioFormat"),
                           json::optional_defaulted<&B::video_aspect_ratio>("videoAspectRatio"),
                           json::optional_defaulted<&B::video_resolution>("videoResolution"),
                           json::optional_defaulted<&B::video_duration>("videoDuration"),
                           json::optional_defaulted<&B::video_generate_audio>("videoGenerateAudio"));
}

// Short form of a branch. Unlike in ChatBranchDetailVo, the chat id and name must be present, so
// they are plain values that need no check before use.
struct ChatBranchName {
    std::int64_t id = 0;
    std::int64_t chat_id = 0;
    std::string name;
    std::int64_t message_count = 0;
    bool operator==(const ChatBranchName&) const = default;
};
constexpr auto json_record(json::tag<ChatBranchName>) {
    // defaulted covers absence only: a missing messageCount gives 0, but a null there is a type
    // error that fails the whole read.
    return json::record<ChatBranchName>(
        "ChatBranchName", json::required<&ChatBranchName::id>("id"), json::required<&ChatBranchName::chat_id>("chatId"),
        json::required<&ChatBranchName::name>("name"), json::defaulted<&ChatBranchName::message_count>("messageCount"));
}

// Only active is required, so {"active":false} reads with no request id and an empty message list.
struct ChatStreamActiveVo {
    bool active = false;
    std::optional<std::string> request_id;
    // A missing key and an empty array both give an empty list, so the two cannot be told apart
    // after reading.
    std::vector<std::int64_t> message_ids;
    bool operator==(const ChatStreamActiveVo&) const = default;
};
constexpr auto json_record(json::tag<ChatStreamActiveVo>) {
    return json::record<ChatStreamActiveVo>("ChatStreamActiveVo", json::required<&ChatStreamActiveVo::active>("active"),
                                            json::optional_defaulted<&ChatStreamActiveVo::request_id>("requestId"),
                                            json::defaulted<&ChatStreamActiveVo::message_ids>("messageIds"));
}

// Wraps one optional text so that a reply without it is still a valid record: {}, [] and
// {"value":null} all read as absent, while an empty string stays a present value.
struct ReasonedContentVo {
    std::optional<std::string> value;
    bool operator==(const ReasonedContentVo&) const = default;
};
constexpr auto json_record(json::tag<ReasonedContentVo>) {
    return json::record<ReasonedContentVo>("ReasonedContentVo",
                                           json::optional_defaulted<&ReasonedContentVo::value>("value"));
}

// One entry of a list that mixes kinds. Reading does not tie type to the payload members:
// [1,true,"CHAT"] is accepted with no chat, so test a payload before using it, whatever type says.
struct FolderReference {
    std::int64_t id = 0;
    bool pinned = false;
    std::string type;  // "CHAT", "FOLDER" or any other kind, held unchanged
    // The one payload with a fixed shape; a folder object without its id or name fails the entire
    // reference.
    std::optional<FolderBrief> folder;
    // Free JSON, like the four payloads after it: objects, texts and numbers are kept as they
    // come, and null turns to absent. A key repeated inside it is tolerated and the last one wins,
    // while a repeated key of the record itself fails the read.
    std::optional<json::Value> chat;
    std::optional<json::Value> chat_message;
    std::optional<json::Value> memory;
    std::optional<json::Value> prompt;
    std::optional<json::Value> app;
};
constexpr auto json_record(json::tag<FolderReference>) {
    using F = FolderReference;
    // pinned sits before type, so the array [1,"CHAT"] fails on the text where a boolean is due.
    return json::record<F>("FolderReference", json::required<&F::id>("id"), json::defaulted<&F::pinned>("pinned"),
                           json::required<&F::type>("type"), json::optional_defaulted<&F::folder>("folder"),
                           json::optional_defaulted<&F::chat>("chat"),
                           json::optional_defaulted<&F::chat_message>("chatMessage"),
                           json::optional_defaulted<&F::memory>("memory"),
                           json::optional_defaulted<&F::prompt>("prompt"), json::optional_defaulted<&F::app>("app"));
}

// Only id, role and status are required; {"id":1,"role":"r","status":"s"} is a full record whose
// other members are zero, false, empty or absent.
struct ChatMessageItemVo {
    std::int64_t id = 0;
    std::int64_t chat_id = 0;
    std::string role;
    bool has_reasoned_content = false;
    // Read independently of has_reasoned_content: neither is derived from the other, so the flag
    // may be true with no text here.
    std::optional<std::string> reasoning_content;
    std::optional<std::string> knowledge;
    std::string content;
    std::string status;
    std::string model;
    std::uint64_t milli_count = 0;
    // Half as wide as milli_count: 4294967295 is the largest value read, and 4294967296 fails the
    // message instead of wrapping to 0.
    std::uint32_t credit_count = 0;
    std::vector<ChatMessageFileUrl> file_urls;
    std::optional<std::string> error_message;
    std::optional<std::string> tool_calling_name;
    std::uint32_t version = 0;
    bool presence_in_context = false;
    bool picked = false;
    // Absent when missing, unlike chat_id, which falls back to 0.
    std::optional<std::int64_t> created_at;
    bool operator==(const ChatMessageItemVo&) const = default;
};
constexpr auto json_record(json::tag<ChatMessageItemVo>) {
    using M = ChatMessageItemVo;
    // In the array form status is the eighth element. [5,0,"r"] is refused with length 7: defaults
    // fill the fourth to seventh places, and status is the first member that cannot be filled.
    return json::record<M>(
        "ChatMessageItemVo", json::required<&M::id>("id"), json::defaulted<&M::chat_id>("chatId"),
        json::required<&M::role>("role"), json::defaulted<&M::has_reasoned_content>("hasReasonedContent"),
        json::optional_defaulted<&M::reasoning_content>("reasoningContent"),
        json::optional_defaulted<&M::knowledge>("knowledge"), json::defaulted<&M::content>("content"),
        json::required<&M::status>("status"), json::defaulted<&M::model>("model"),
        json::defaulted<&M::milli_count>("milliCount"), json::defaulted<&M::credit_count>("creditCount"),
        json::defaulted<&M::file_urls>("fileUrls"), json::optional_defaulted<&M::error_message>("errorMessage"),
        json::optional_defaulted<&M::tool_calling_name>("toolCallingName"), json::defaulted<&M::version>("version"),
        json::defaulted<&M::presence_in_context>("presenceInContext"), json::defaulted<&M::picked>("picked"),
        json::optional_defaulted<&M::created_at>("createdAt"));
}

// Holds messages together with the id of the picked one. Reading does not check that the id occurs
// in the list or agrees with the picked flags, so a search for it must allow for no match.
struct ChatMessageNodeVo {
    std::int64_t id = 0;
    std::int64_t branch_id = 0;
    std::int64_t chat_id = 0;
    std::int64_t sequence = 0;
    std::int64_t first_at = 0;
    std::string role;
    // Also 0 when the key is missing, so 0 cannot be told from a value never sent.
    std::int64_t picked_message_id = 0;
    std::vector<ChatMessageItemVo> messages;
    bool operator==(const ChatMessageNodeVo&) const = default;
};
constexpr auto json_record(json::tag<ChatMessageNodeVo>) {
    using N = ChatMessageNodeVo;
    // [1,2,3,4] fails with length 5, not 4: firstAt takes its default as the fifth element, and
    // role is then the first one lacking.
    return json::record<N>("ChatMessageNodeVo", json::required<&N::id>("id"), json::required<&N::branch_id>("branchId"),
                           json::required<&N::chat_id>("chatId"), json::required<&N::sequence>("sequence"),
                           json::defaulted<&N::first_at>("firstAt"), json::required<&N::role>("role"),
                           json::defaulted<&N::picked_message_id>("pickedMessageId"),
                           json::defaulted<&N::messages>("messages"));
}

// The status, counts, files and error have the same types as in ChatMessageItemVo, so they can be
// copied onto an item without conversion.
struct ChatMessageStatusVo {
    std::int64_t id = 0;
    std::string status;
    std::uint64_t milli_count = 0;
    std::uint32_t credit_count = 0;
    std::vector<ChatMessageFileUrl> file_urls;
    std::optional<std::string> error_message;
    bool operator==(const ChatMessageStatusVo&) const = default;
};
constexpr auto json_record(json::tag<ChatMessageStatusVo>) {
    using S = ChatMessageStatusVo;
    return json::record<S>("ChatMessageStatusVo", json::required<&S::id>("id"), json::required<&S::status>("status"),
                           json::defaulted<&S::milli_count>("milliCount"),
                           json::defaulted<&S::credit_count>("creditCount"), json::defaulted<&S::file_urls>("fileUrls"),
                           json::optional_defaulted<&S::error_message>("errorMessage"));
}

// tool and name must be present, though empty text is accepted. A missing type becomes empty text,
// so it does not match FRONTEND; a null type fails the read.
struct ChatToolInfo {
    std::string tool;
    std::string name;
    std::string description;
    std::string type;  // "FRONTEND" marks a tool the client runs itself
    bool operator==(const ChatToolInfo&) const = default;
};
constexpr auto json_record(json::tag<ChatToolInfo>) {
    return json::record<ChatToolInfo>(
        "ChatToolInfo", json::required<&ChatToolInfo::tool>("tool"), json::required<&ChatToolInfo::name>("name"),
        json::defaulted<&ChatToolInfo::description>("description"), json::defaulted<&ChatToolInfo::type>("type"));
}

// The chat parameters of one command-line chat session; written into each turn's body only.
struct ChatParams {
    // Empty counts as unset: no tools key is written, and one already on the body stays.
    std::vector<std::string> tools;
    // A plain bool, so false cannot be told from unset: it writes nothing and does not turn off a
    // useKnowledge already on the body.
    bool use_knowledge = false;
    // Widening exposes the float's exact value: 0.7f is written as 0.699999988079071.
    std::optional<float> temperature;
    std::optional<float> nucleus_sampling;
    // A set 0 is still written; only an empty optional is left out.
    std::optional<std::uint32_t> maximum_token_count;
    std::optional<float> presence_penalty;
    std::optional<float> frequency_penalty;
    // An empty text counts as set and is written as "".
    std::optional<std::string> reasoning_effort;
    std::optional<std::uint32_t> message_window_size;
    std::optional<std::string> image_aspect_ratio;
    std::optional<std::string> image_size;
    std::optional<std::string> audio_voice;
    std::optional<std::string> audio_format;
    std::optional<std::string> video_aspect_ratio;
    std::optional<std::string> video_resolution;
    std::optional<std::uint32_t> video_duration;
    // Optional, unlike use_knowledge, so an explicit false does reach the body.
    std::optional<bool> video_generate_audio;
    bool operator==(const ChatParams&) const = default;

    // Sets the members these parameters hold on the body object (replacing same-named ones);
    // unset members leave the body as it is. Floats are widened to double (non-finite: null).
    void write_body(json::Value& body) const;
};

}  // namespace tavik::records
