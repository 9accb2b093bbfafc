#pragma once
// The two install steps of the managed runtime, run by `ensure_runtime` under its install lock:
// find or download the archive (always checked against the wanted build's SHA-256 before use), then
// unpack it into a staging directory and move it into place as the python home.

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"
#include "tavik/pyapp/runtime.hpp"

namespace tavik::pyapp {

struct RuntimeArchive {
    std::filesystem::path path;
    std::string sha256;  // 64 lower-case hex digits
};

// manual_path of config.toml, then `_download/<archive>`, then each source twice in turn. A
// download streams to `_download/<archive minus last extension>.tmp.<32 hex>`, hashing as it
// goes, and is renamed over `_download/<archive>` once its digest matches.
boost::asio::awaitable<Result<RuntimeArchive>> fetch_runtime_archive(RuntimeSpec spec, InstallSettings settings);

// Nothing when `path` is no regular file or its digest is not the wanted build's (logged, file left
// alone); an error when it cannot be read. Read in 64 KiB pieces on a blocking worker.
boost::asio::awaitable<Result<std::optional<RuntimeArchive>>> check_local_archive(std::filesystem::path path,
                                                                                  RuntimeSpec spec);
Result<std::optional<RuntimeArchive>> check_local_archive_now(const std::filesystem::path& path,
                                                              const RuntimeSpec& spec);

// Blocking. Replaces `home` with the archive's single top-level directory (or its `python/`),
// writes VERSION and checks that bin/python3 is there. Entries other than files, directories and
// links inside the archive, and paths or link targets that would leave the staging directory,
// fail the extraction ("untar runtime archive").
Result<RuntimeInfo> unpack_runtime(const std::filesystem::path& archive, const std::filesystem::path& home,
                                   const std::filesystem::path& version_file, const RuntimeSpec& spec);

// The temporary download file beside `fallback`: its last extension gives way to "tmp.<32 hex>".
std::filesystem::path temporary_download_path(const std::filesystem::path& fallback);

}  // namespace tavik::pyapp
