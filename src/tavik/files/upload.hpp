#pragma once
// One file into the signed-in user's account: the grant from the account and file service, then
// (unless the service already holds the same bytes) the PUT to the object store and the
// confirmation. Each failure is the failing step's own error, passed on as it is; only the
// object-store transfer is retried, and nothing is undone after a later failure.
//
//     auto file = co_await files::upload_via_lorva(lorva, oss_http, token, true, folder_id, meta, source);

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"
#include "tavik/files/metadata.hpp"
#include "tavik/lorva/client.hpp"
#include "tavik/net/http_client.hpp"

namespace tavik::files {

struct UploadedFile {
    std::int64_t user_file_id = 0;
    std::string file_name;
    std::uint64_t size = 0;
    std::string mime_type;
    std::string md5;
    std::string sha256;
    bool instant_hit = false;
};

// The upload-token request: the metadata's members, autoConfirm, and folderId when above 0.
Result<json::Value> upload_token_body(const UploadMetadata& meta, bool auto_confirm,
                                      std::optional<std::int64_t> folder_id);

boost::asio::awaitable<Result<UploadedFile>> upload_via_lorva(const lorva::LorvaClient& client,
                                                              const net::HttpClient& oss_http, std::string token,
                                                              bool auto_confirm, std::optional<std::int64_t> folder_id,
                                                              UploadMetadata meta,
                                                              std::shared_ptr<net::UploadSource> content);

}  // namespace tavik::files
