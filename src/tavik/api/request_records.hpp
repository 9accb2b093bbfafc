/*
 * Pairs each plain struct with a constexpr json_record overload that ties its members to wire keys
 * and marks them required, optional or defaulted. The json::tag<T> parameter selects the overload,
 * and because T is its template argument, argument-dependent lookup finds the overload in T's own
 * namespace. A member and its record entry have to change together, since the key is spelled out
 * separately from the member name. The records settle presence and type only; limits on values,
 * such as a lowest page number, are not expressed here.
 */
#pragma once
// The request records of the local API: JSON bodies and query strings that handlers receive
// already read (see extract.hpp). Keys are camelCase and matched exactly; unknown keys are
// skipped; "integer" fields are signed 64-bit, "count" fields unsigned 32-bit.

#include <cstdint>
#include <optional>
#include <string>

#include "tavik/json/record.hpp"

namespace tavik::api {

// --- JSON bodies ---------------------------------------------------------------------------------

struct TokenIngestReq {
    // Required, so an empty JSON object does not fit this record.
    std::string token;
};
constexpr auto json_record(json::tag<TokenIngestReq>) {
    return json::record<TokenIngestReq>("TokenIngestReq", json::required<&TokenIngestReq::token>("token"));
}

struct ManifestPreviewBody {
    std::string code;
};
constexpr auto json_record(json::tag<ManifestPreviewBody>) {
    return json::record<ManifestPreviewBody>("ManifestPreviewBody",
                                             json::required<&ManifestPreviewBody::code>("code"));
}

struct RunBody {
    std::string app_id;
    // Plain text at this level: a value such as "Headless" still reads, and whether it names a
    // mode is decided after extraction.
    std::optional<std::string> mode;
    // Kept as a raw JSON value, so the record puts no shape on the input.
    std::optional<json::Value> input;  // null reads as absent
    std::optional<std::string> host;
};
constexpr auto json_record(json::tag<RunBody>) {
    return json::record<RunBody>("RunBody", json::required<&RunBody::app_id>("appId"),
                                 json::optional<&RunBody::mode>("mode"), json::optional<&RunBody::input>("input"),
                                 json::optional<&RunBody::host>("host"));
}

// All four keys are required: leaving one out fails the read instead of yielding an empty member.
struct SyncBody {
    std::string app_id;
    std::string name;
    std::string version_id;
    std::string content;
};
constexpr auto json_record(json::tag<SyncBody>) {
    return json::record<SyncBody>("SyncBody", json::required<&SyncBody::app_id>("appId"),
                                  json::required<&SyncBody::name>("name"),
                                  json::required<&SyncBody::version_id>("versionId"),
                                  json::required<&SyncBody::content>("content"));
}

struct InputBody {
    std::string run_id;
    std::string text;
};
constexpr auto json_record(json::tag<InputBody>) {
    return json::record<InputBody>("InputBody", json::required<&InputBody::run_id>("runId"),
                                   json::required<&InputBody::text>("text"));
}

struct CloseBody {
    std::string run_id;
};
constexpr auto json_record(json::tag<CloseBody>) {
    return json::record<CloseBody>("CloseBody", json::required<&CloseBody::run_id>("runId"));
}

struct UninstallBody {
    std::string app_id;
};
constexpr auto json_record(json::tag<UninstallBody>) {
    return json::record<UninstallBody>("UninstallBody", json::required<&UninstallBody::app_id>("appId"));
}

// Only the message is required. {"message":"x"} leaves level and target without a value, and the
// code that uses them has to cope with that.
struct LogBody {
    std::optional<std::string> level;
    std::string message;
    std::optional<std::string> target;
};
constexpr auto json_record(json::tag<LogBody>) {
    return json::record<LogBody>("LogBody", json::optional<&LogBody::level>("level"),
                                 json::required<&LogBody::message>("message"),
                                 json::optional<&LogBody::target>("target"));
}

// Only input is required. For {"input":"x"} both flags stay false and the three optional strings
// stay unset, so an absent model can be told from a given one.
struct DoBody {
    std::string input;
    // Marked defaulted in the record, so this initializer is the value for an absent dryRun;
    // changing it changes the result for callers who omit the key.
    bool dry_run = false;
    std::optional<std::string> name;
    bool no_create = false;
    std::optional<std::string> model;
    std::optional<std::string> app_id;
};
constexpr auto json_record(json::tag<DoBody>) {
    return json::record<DoBody>("DoBody", json::required<&DoBody::input>("input"),
                                json::defaulted<&DoBody::dry_run>("dryRun"), json::optional<&DoBody::name>("name"),
                                json::defaulted<&DoBody::no_create>("noCreate"),
                                json::optional<&DoBody::model>("model"), json::optional<&DoBody::app_id>("appId"));
}

struct UpdateContentBody {
    std::string app_id;
    std::string content;
    // Required like the content, so a body without changeSummary does not read.
    std::string change_summary;
};
constexpr auto json_record(json::tag<UpdateContentBody>) {
    return json::record<UpdateContentBody>("UpdateContentBody", json::required<&UpdateContentBody::app_id>("appId"),
                                           json::required<&UpdateContentBody::content>("content"),
                                           json::required<&UpdateContentBody::change_summary>("changeSummary"));
}

// Names both the app and the version; neither key has a fallback, such as the latest version.
struct RollbackBody {
    std::string app_id;
    std::string version_id;
};
constexpr auto json_record(json::tag<RollbackBody>) {
    return json::record<RollbackBody>("RollbackBody", json::required<&RollbackBody::app_id>("appId"),
                                      json::required<&RollbackBody::version_id>("versionId"));
}

struct ResumeBody {
    // The initializer only keeps the member from being indeterminate. chatId is required, so a
    // missing key is an error and does not read as chat 0.
    std::int64_t chat_id = 0;
    std::string branch_name;
};
constexpr auto json_record(json::tag<ResumeBody>) {
    return json::record<ResumeBody>("ResumeBody", json::required<&ResumeBody::chat_id>("chatId"),
                                    json::required<&ResumeBody::branch_name>("branchName"));
}

struct UploadByPathRequest {
    std::string path;
    // An absent folderId leaves this unset, which stays distinct from a given folder 0.
    std::optional<std::int64_t> folder_id;
};
constexpr auto json_record(json::tag<UploadByPathRequest>) {
    return json::record<UploadByPathRequest>("UploadByPathRequest", json::required<&UploadByPathRequest::path>("path"),
                                             json::optional<&UploadByPathRequest::folder_id>("folderId"));
}

struct EmailCodeReq {
    std::string email;
};
constexpr auto json_record(json::tag<EmailCodeReq>) {
    return json::record<EmailCodeReq>("EmailCodeReq", json::required<&EmailCodeReq::email>("email"));
}

struct EmailLoginReq {
    std::string email;
    // Text keeps leading zeros: "012345" stays six characters, where an integer would become
    // 12345.
    std::string code;
};
constexpr auto json_record(json::tag<EmailLoginReq>) {
    return json::record<EmailLoginReq>("EmailLoginReq", json::required<&EmailLoginReq::email>("email"),
                                       json::required<&EmailLoginReq::code>("code"));
}

// --- query strings -------------------------------------------------------------------------------

struct IdQuery {
    // Optional, so a query without id reads successfully and the handler itself has to deal with
    // the missing value.
    std::optional<std::string> id;
};
constexpr auto json_record(json::tag<IdQuery>) {
    return json::record<IdQuery>("IdQuery", json::optional<&IdQuery::id>("id"));
}

struct MessageIdQuery {
    // Required despite the initializer: a query without messageId fails and does not read as 0.
    std::int64_t message_id = 0;
};
constexpr auto json_record(json::tag<MessageIdQuery>) {
    return json::record<MessageIdQuery>("MessageIdQuery", json::required<&MessageIdQuery::message_id>("messageId"));
}

// The key is id, not messageId as in MessageIdQuery, and unlike in IdQuery it is required and an
// integer.
struct ReasonedContentQuery {
    std::int64_t id = 0;
};
constexpr auto json_record(json::tag<ReasonedContentQuery>) {
    return json::record<ReasonedContentQuery>("ReasonedContentQuery", json::required<&ReasonedContentQuery::id>("id"));
}

// Has the same two keys as ResumeBody, but is read from the query string, where the number arrives
// as text and has to be parsed.
struct ActiveStreamQuery {
    std::int64_t chat_id = 0;
    std::string branch_name;
};
constexpr auto json_record(json::tag<ActiveStreamQuery>) {
    return json::record<ActiveStreamQuery>("ActiveStreamQuery", json::required<&ActiveStreamQuery::chat_id>("chatId"),
                                           json::required<&ActiveStreamQuery::branch_name>("branchName"));
}

// Absent page and size keep their initializers: an empty query gives page 1 and size 30, and
// page=3 alone gives page 3 and size 30.
struct FolderListQuery {
    // Unsigned, so a negative page cannot be held, but 0 can; the record sets no lower bound.
    std::uint32_t page = 1;
    std::uint32_t size = 30;
    std::optional<std::string> keywords;
};
constexpr auto json_record(json::tag<FolderListQuery>) {
    return json::record<FolderListQuery>("FolderListQuery", json::defaulted<&FolderListQuery::page>("page"),
                                         json::defaulted<&FolderListQuery::size>("size"),
                                         json::optional<&FolderListQuery::keywords>("keywords"));
}

// Every field is optional, so an empty query is valid. Unlike in FolderListQuery, page and size
// have no defaults here: the code that uses them must choose values when they are absent.
struct ChatListQuery {
    std::optional<std::int64_t> folder_id;
    std::optional<std::string> name;
    // Has three states: absent, true and false. A plain bool would make a missing key look like
    // pinned=false.
    std::optional<bool> pinned;
    std::optional<std::string> order_by;
    std::optional<std::uint32_t> page;
    std::optional<std::uint32_t> size;
};
constexpr auto json_record(json::tag<ChatListQuery>) {
    return json::record<ChatListQuery>(
        "ChatListQuery", json::optional<&ChatListQuery::folder_id>("folderId"),
        json::optional<&ChatListQuery::name>("name"), json::optional<&ChatListQuery::pinned>("pinned"),
        json::optional<&ChatListQuery::order_by>("orderBy"), json::optional<&ChatListQuery::page>("page"),
        json::optional<&ChatListQuery::size>("size"));
}

struct ChatIdQuery {
    std::int64_t chat_id = 0;
};
constexpr auto json_record(json::tag<ChatIdQuery>) {
    return json::record<ChatIdQuery>("ChatIdQuery", json::required<&ChatIdQuery::chat_id>("chatId"));
}

// chatId alone is enough for the read to succeed; name and folderId then stay unset.
struct BranchDetailQuery {
    std::int64_t chat_id = 0;
    std::optional<std::string> name;
    std::optional<std::int64_t> folder_id;
};
constexpr auto json_record(json::tag<BranchDetailQuery>) {
    return json::record<BranchDetailQuery>("BranchDetailQuery", json::required<&BranchDetailQuery::chat_id>("chatId"),
                                           json::optional<&BranchDetailQuery::name>("name"),
                                           json::optional<&BranchDetailQuery::folder_id>("folderId"));
}

// Both ids are required, so a query with only branchId does not read.
struct BranchKeyQuery {
    std::int64_t chat_id = 0;
    std::int64_t branch_id = 0;
};
constexpr auto json_record(json::tag<BranchKeyQuery>) {
    return json::record<BranchKeyQuery>("BranchKeyQuery", json::required<&BranchKeyQuery::chat_id>("chatId"),
                                        json::required<&BranchKeyQuery::branch_id>("branchId"));
}

struct MessageListQuery {
    // Text here, while BranchKeyQuery reads the same chatId and branchId keys as integers:
    // chatId=abc passes this record but not that one. Code that needs numbers has to parse both
    // and handle bad text.
    std::optional<std::string> chat_id;
    std::optional<std::string> branch_id;
    std::optional<std::string> name;
    std::optional<std::int64_t> latest_sequence;
    std::optional<std::uint32_t> size;
};
constexpr auto json_record(json::tag<MessageListQuery>) {
    return json::record<MessageListQuery>(
        "MessageListQuery", json::optional<&MessageListQuery::chat_id>("chatId"),
        json::optional<&MessageListQuery::branch_id>("branchId"), json::optional<&MessageListQuery::name>("name"),
        json::optional<&MessageListQuery::latest_sequence>("latestSequence"),
        json::optional<&MessageListQuery::size>("size"));
}

struct AppListQuery {
    std::optional<std::string> keywords;
    // Read as one string; if it holds several values, splitting them is left to the code that uses
    // it.
    std::optional<std::string> statuses;
    std::optional<std::string> order_by;
    std::optional<std::uint32_t> page;
    std::optional<std::uint32_t> size;
};
constexpr auto json_record(json::tag<AppListQuery>) {
    return json::record<AppListQuery>("AppListQuery", json::optional<&AppListQuery::keywords>("keywords"),
                                      json::optional<&AppListQuery::statuses>("statuses"),
                                      json::optional<&AppListQuery::order_by>("orderBy"),
                                      json::optional<&AppListQuery::page>("page"),
                                      json::optional<&AppListQuery::size>("size"));
}

// Reads the same id key as IdQuery, but as required, so the handler always gets a value.
struct AppDetailQuery {
    std::string id;
};
constexpr auto json_record(json::tag<AppDetailQuery>) {
    return json::record<AppDetailQuery>("AppDetailQuery", json::required<&AppDetailQuery::id>("id"));
}

// The key is appId, not id as in AppDetailQuery. Since unknown keys are skipped, a query that
// sends id instead fails because appId is missing, not because id is unexpected.
struct AppIdQuery {
    std::string app_id;
};
constexpr auto json_record(json::tag<AppIdQuery>) {
    return json::record<AppIdQuery>("AppIdQuery", json::required<&AppIdQuery::app_id>("appId"));
}

}  // namespace tavik::api
