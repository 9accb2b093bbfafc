#pragma once
// What the account and file service is told about a file before it grants an upload: its name,
// content type, size, three times (ms since the epoch) and the MD5 and SHA-256 of its bytes.
//
//     auto meta = files::describe_upload("a.png", bytes, declared_type, now, now, now);
//     auto file = files::describe_upload_file("/tmp/a.txt");   // blocking: run it on a worker
//     file->source                                             // the open file, for the PUT
//
// The content type prefers a declared type (unless empty or exactly application/octet-stream),
// then the first bytes (container forms, then a signature table), then the name's extension, and
// falls back to application/octet-stream.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "tavik/error.hpp"
#include "tavik/json/value.hpp"

namespace tavik::files {

class FileSource;

struct UploadMetadata {
    std::string original_filename;
    std::string mime_type;
    std::uint64_t size = 0;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::int64_t accessed_at = 0;
    std::string md5;     // 32 lower-case hex digits
    std::string sha256;  // 64 lower-case hex digits

    bool operator==(const UploadMetadata&) const = default;

    // The eight members, keys in ascending byte order.
    Result<json::Value> to_json() const;
};

// The content type of a content, by the rule above.
std::string upload_content_type(std::string_view file_name, std::string_view content,
                                std::optional<std::string_view> declared);

UploadMetadata describe_upload(std::string file_name, std::string_view content,
                               std::optional<std::string_view> declared, std::int64_t created_at,
                               std::int64_t updated_at, std::int64_t accessed_at);

// A file on disk, described and kept open for its upload.
struct DescribedFile {
    UploadMetadata metadata;
    std::shared_ptr<FileSource> source;
};

// Opens the file once, reads it in pieces into both digests and keeps the descriptor open. The
// bytes read decide the size, whatever the file reports (files under /proc report 0), unless
// the file's status changed while it was read.
// Blocks on the disk. Fails only with "read file failed: <path>" (the system's reason beneath).
// `workers` is where SHA-256 and the next read run while the calling thread takes MD5, and where
// the upload later reads the file ahead of the transfer.
Result<DescribedFile> describe_upload_file(const std::string& path, const boost::asio::any_io_executor& workers);

}  // namespace tavik::files
