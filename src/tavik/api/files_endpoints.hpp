#pragma once
// The upload routes: one file into the signed-in user's account through the account and file
// service (see files/upload.hpp).
//
//   POST /api/files/upload           multipart/form-data: a "file" part, optionally "folderId"
//   POST /api/files/upload-by-path   {"path", "folderId"?}: a file on this machine, streamed
//                                    from disk, never held whole in memory
//
// Success: 200 {"file":{fileName, instantHit, md5, mimeType, sha256, size, userFileId},"success":true}.
// Not signed in: 401 auth_required. Bad input: 400 {"error", "success":false}. A failed upload:
// 502 with the failure's outermost text, and one WARN of log target tavik::http::files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavik/api/common/extract.hpp"
#include "tavik/json/record.hpp"

namespace tavik::api {

// The query strings and JSON bodies of these routes, read by the adapters of extract.hpp: keys
// are camelCase and matched exactly, unknown keys skipped; "integer" fields are signed 64-bit,
// "count" fields unsigned 32-bit.

struct UploadByPathRequest {
    std::string path;
    std::optional<std::int64_t> folder_id;
};
constexpr auto json_record(json::tag<UploadByPathRequest>) {
    return json::record<UploadByPathRequest>("UploadByPathRequest", json::required<&UploadByPathRequest::path>("path"),
                                             json::optional<&UploadByPathRequest::folder_id>("folderId"));
}

boost::asio::awaitable<http::Response> files_upload(StateRef state, http::Request& req);
boost::asio::awaitable<http::Response> files_upload_by_path(StateRef state, http::Request& req,
                                                            UploadByPathRequest body);

// The "folderId" text of a form: white space trimmed, then a decimal integer with an optional
// sign; nothing for any other text.
std::optional<std::int64_t> parse_folder_id(std::string_view text);

// A form field's bytes as text: a byte-order mark (UTF-8, UTF-16LE, UTF-16BE) wins over the
// charset of `content_type` and is removed; malformed sequences become U+FFFD.
std::string decode_form_text(std::string_view bytes, std::optional<std::string_view> content_type);

}  // namespace tavik::api
