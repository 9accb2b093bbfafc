#pragma once
// The upload grant of the account and file service (the `data` of its upload-token reply) and
// the confirmation that follows the object-storage upload. Other keys are ignored everywhere; a
// repeated key, a missing required key or a value of the wrong JSON type makes the reply
// unreadable.

#include <cstdint>
#include <optional>
#include <string>

#include "tavik/json/record.hpp"

namespace tavik::lorva {

// Temporary object-storage credentials; they live in memory for one upload and are masked in
// every log (accessKeySecret, securityToken).
struct OssCredentials {
    std::string access_key_id;
    std::string access_key_secret;
    std::string security_token;
};
constexpr auto json_record(json::tag<OssCredentials>) {
    return json::record<OssCredentials>("OssCredentials",
                                        json::required<&OssCredentials::access_key_id>("accessKeyId"),
                                        json::required<&OssCredentials::access_key_secret>("accessKeySecret"),
                                        json::required<&OssCredentials::security_token>("securityToken"));
}

// The service's record of the file: an already stored file (user_file_id > 0), the value the
// confirmation sends back (port_id) and the object key.
struct UploadTokenData {
    std::int64_t user_file_id = 0;  // 0 when absent or null
    std::int64_t port_id = 0;       // 0 when absent or null
    std::optional<std::string> oss_key;
};
constexpr auto json_record(json::tag<UploadTokenData>) {
    return json::record<UploadTokenData>("UploadTokenData",
                                         json::zero_when_null<&UploadTokenData::user_file_id>("userFileId"),
                                         json::zero_when_null<&UploadTokenData::port_id>("portId"),
                                         json::optional_defaulted<&UploadTokenData::oss_key>("ossKey"));
}

struct UploadTokenResponse {
    UploadTokenData data;  // required, never null
    std::optional<std::string> bucket;
    std::optional<std::string> endpoint;
    std::optional<std::string> region;
    std::optional<OssCredentials> credentials;
    std::uint64_t uploaded_size = 0;  // 0 when absent; null is a read error
};
constexpr auto json_record(json::tag<UploadTokenResponse>) {
    return json::record<UploadTokenResponse>(
        "UploadTokenResponse", json::required<&UploadTokenResponse::data>("data"),
        json::optional_defaulted<&UploadTokenResponse::bucket>("bucket"),
        json::optional_defaulted<&UploadTokenResponse::endpoint>("endpoint"),
        json::optional_defaulted<&UploadTokenResponse::region>("region"),
        json::optional_defaulted<&UploadTokenResponse::credentials>("credentials"),
        json::defaulted<&UploadTokenResponse::uploaded_size>("uploadedSize"));
}

// The confirmation's body {"portId": P}, P the grant's port id (sent also when it is 0). Its
// reply's data is a LorvaValue<std::int64_t>: the id of the new stored file.
struct UploadConfirmBody {
    std::int64_t port_id = 0;
};
constexpr auto json_record(json::tag<UploadConfirmBody>) {
    return json::record<UploadConfirmBody>("UploadConfirmBody", json::required<&UploadConfirmBody::port_id>("portId"));
}

}  // namespace tavik::lorva
