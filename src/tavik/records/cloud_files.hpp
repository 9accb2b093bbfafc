#pragma once
// Records of the account and file service, read from its reply bodies (never written):
//   LorvaResp<D>         {success, data, errorCode, errorMessage}: every reply's envelope, one
//                        record over its data kind D (json::Value, LorvaValue<std::string>,
//                        LorvaValue<std::int64_t>, UploadTokenResponse)
//   LorvaValue<V>        {value}: a single text or integer result
//   UploadTokenResponse  the grant of one upload, with OssCredentials and UploadTokenData
// and two small records of the cloud chat service read the same way:
//   FolderBrief          the folder inside a folder reference
//   ChatMessageFileUrl   one file of a chat message
// Callers read whole bodies with json::read<...> (only white space may follow the value).

#include <cstdint>
#include <optional>
#include <string>

#include "tavik/json/record.hpp"

namespace tavik::records {

template <class V>
struct LorvaValue {
    V value{};
    bool operator==(const LorvaValue&) const = default;
};
template <class V>
constexpr auto json_record(json::tag<LorvaValue<V>>) {
    return json::record<LorvaValue<V>>("LorvaValue", json::required<&LorvaValue<V>::value>("value"));
}

template <class D>
struct LorvaResp {
    bool success = false;
    std::optional<D> data;  // missing and null both absent
    std::optional<std::string> error_code;
    std::optional<std::string> error_message;
};
template <class D>
constexpr auto json_record(json::tag<LorvaResp<D>>) {
    // The array form must give `data` (null allowed); the two texts after it may be cut off.
    return json::record<LorvaResp<D>>("LorvaResp", json::defaulted<&LorvaResp<D>::success>("success"),
                                      json::optional<&LorvaResp<D>::data>("data"),
                                      json::optional_defaulted<&LorvaResp<D>::error_code>("errorCode"),
                                      json::optional_defaulted<&LorvaResp<D>::error_message>("errorMessage"));
}

// Temporary object-storage credentials for one upload. Secrets: never logged, never stored.
struct OssCredentials {
    std::string access_key_id;
    std::string access_key_secret;
    std::string security_token;
};
constexpr auto json_record(json::tag<OssCredentials>) {
    return json::record<OssCredentials>("OssCredentials", json::required<&OssCredentials::access_key_id>("accessKeyId"),
                                        json::required<&OssCredentials::access_key_secret>("accessKeySecret"),
                                        json::required<&OssCredentials::security_token>("securityToken"));
}

struct UploadTokenData {
    std::int64_t user_file_id = 0;  // > 0: the service already holds the file
    std::int64_t port_id = 0;
    std::optional<std::string> oss_key;
    bool operator==(const UploadTokenData&) const = default;
};
constexpr auto json_record(json::tag<UploadTokenData>) {
    return json::record<UploadTokenData>("UploadTokenData",
                                         json::zero_when_null<&UploadTokenData::user_file_id>("userFileId"),
                                         json::zero_when_null<&UploadTokenData::port_id>("portId"),
                                         json::optional_defaulted<&UploadTokenData::oss_key>("ossKey"));
}

struct UploadTokenResponse {
    std::optional<std::string> bucket;
    std::optional<OssCredentials> credentials;
    std::uint64_t uploaded_size = 0;
    UploadTokenData data;
    std::optional<std::string> region;
    std::optional<std::string> endpoint;
};
constexpr auto json_record(json::tag<UploadTokenResponse>) {
    return json::record<UploadTokenResponse>("UploadTokenResponse",
                                             json::optional_defaulted<&UploadTokenResponse::bucket>("bucket"),
                                             json::optional_defaulted<&UploadTokenResponse::credentials>("credentials"),
                                             json::defaulted<&UploadTokenResponse::uploaded_size>("uploadedSize"),
                                             json::required<&UploadTokenResponse::data>("data"),
                                             json::optional_defaulted<&UploadTokenResponse::region>("region"),
                                             json::optional_defaulted<&UploadTokenResponse::endpoint>("endpoint"));
}

struct FolderBrief {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> description;
    bool operator==(const FolderBrief&) const = default;
};
constexpr auto json_record(json::tag<FolderBrief>) {
    return json::record<FolderBrief>("FolderBrief", json::required<&FolderBrief::id>("id"),
                                     json::required<&FolderBrief::name>("name"),
                                     json::optional_defaulted<&FolderBrief::description>("description"));
}

struct ChatMessageFileUrl {
    std::optional<std::int64_t> file_id;
    std::optional<std::string> url;
    std::optional<std::string> mime_type;
    bool operator==(const ChatMessageFileUrl&) const = default;
};
constexpr auto json_record(json::tag<ChatMessageFileUrl>) {
    return json::record<ChatMessageFileUrl>("ChatMessageFileUrl",
                                            json::optional_defaulted<&ChatMessageFileUrl::file_id>("fileId"),
                                            json::optional_defaulted<&ChatMessageFileUrl::url>("url"),
                                            json::optional_defaulted<&ChatMessageFileUrl::mime_type>("mimeType"));
}

}  // namespace tavik::records
