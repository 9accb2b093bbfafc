/*
 * Gets one file into an account in up to three remote steps, each awaited before the next: a
 * grant, the transfer of the content, and a confirmation. The request body is built first, so
 * metadata that can't be turned into a JSON object fails before any network call. The grant steers
 * the rest: it can end the upload at once, and otherwise it supplies what the transfer needs and
 * the id that the confirmation names.
 */
#include "tavik/files/upload.hpp"

#include "tavik/files/object_store.hpp"
#include "tavik/json/record.hpp"
#include "tavik/log/log.hpp"

namespace tavik::files {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kUploadTarget = "tavik::files";
}  // namespace

Result<json::Value> upload_token_body(const UploadMetadata& meta, bool auto_confirm,
                                      std::optional<std::int64_t> folder_id) {
    json::Value body = TRY(meta.to_json());
    // Checked before members are set by key, which needs an object.
    if (!body.is_object()) return fail("lorva: upload metadata must be JSON object");
    body["autoConfirm"] = auto_confirm;
    // A folder id of 0 or below is left out just like an absent one: 7 gives "folderId":7, while 0
    // and -1 add no member.
    if (folder_id && *folder_id > 0) body["folderId"] = *folder_id;
    return body;
}

// GCC 12 false positive: Asio pairs the coroutine frame's own operator new and delete (aligned_alloc, free).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<UploadedFile>> upload_via_lorva(const lorva::LorvaClient& client,
                                                       const net::HttpClient& oss_http, std::string token,
                                                       bool auto_confirm, std::optional<std::int64_t> folder_id,
                                                       UploadMetadata meta,
                                                       std::shared_ptr<net::UploadSource> content) {
    TLOG_INFO(kUploadTarget, "files: begin upload", {"file", meta.original_filename}, {"size", meta.size},
              {"mime", meta.mime_type}, {"md5", meta.md5});
    auto body = upload_token_body(meta, auto_confirm, folder_id);
    if (!body) co_return std::unexpected(std::move(body).error());

    // Filled from the metadata, not from the replies. The id and the instant flag keep their
    // defaults until one of the two success paths sets them.
    UploadedFile out{.file_name = meta.original_filename,
                     .size = meta.size,
                     .mime_type = meta.mime_type,
                     .md5 = meta.md5,
                     .sha256 = meta.sha256};

    auto granted = co_await client.get_upload_token(token, std::move(*body));
    if (!granted) co_return std::unexpected(std::move(granted.error().error));
    // These references point into `granted`, which lives in the coroutine frame, so they stay
    // valid across the awaits below.
    const records::UploadTokenResponse& grant = *granted;
    const records::UploadTokenData& data = grant.data;

    // Both conditions are needed: without auto_confirm, a positive id in the grant still leads
    // through the transfer and the confirmation.
    if (auto_confirm && data.user_file_id > 0) {
        TLOG_INFO(kUploadTarget, "files: instant upload hit", {"file", meta.original_filename},
                  {"user_file_id", data.user_file_id});
        out.user_file_id = data.user_file_id;
        out.instant_hit = true;
        co_return out;
    }
    TLOG_DEBUG(kUploadTarget, "files: token granted, uploading to oss", {"file", meta.original_filename},
               {"bucket", grant.bucket.value_or("")}, {"oss_key", data.oss_key.value_or("")},
               {"port_id", data.port_id});

    auto put = co_await put_object(oss_http, grant, meta.mime_type, content);
    if (!put) co_return std::unexpected(std::move(put).error());

    // The confirmation names the upload by the grant's port_id and is sent after the transfer has
    // succeeded.
    json::Value confirm = json::to_value(lorva::UploadConfirmBody{.port_id = data.port_id});
    auto confirmed = co_await client.confirm_upload(token, std::move(confirm));
    if (!confirmed) co_return std::unexpected(std::move(confirmed.error().error));
    TLOG_INFO(kUploadTarget, "files: upload confirmed", {"file", meta.original_filename}, {"user_file_id", *confirmed});
    out.user_file_id = *confirmed;
    co_return out;
}
#pragma GCC diagnostic pop

}  // namespace tavik::files
