#pragma once
// The embedded UI: a table from URL path to a brotli-compressed blob (files with the same bytes
// share one blob), made at build time by the embed tool, and the lookup the page scheme serves.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavik/error.hpp"

namespace tavik::desktop {

struct AssetBlob {
    const std::uint8_t* data;
    std::size_t size;      // compressed
    std::size_t raw_size;  // decompressed
};

struct AssetEntry {
    std::string_view path;  // "/index.html"; the table is sorted by path (byte order)
    std::uint32_t blob;
};

struct AssetTable {
    std::span<const AssetEntry> entries;
    std::span<const AssetBlob> blobs;

    const AssetBlob* find(std::string_view path) const;
};

// The table linked into the program.
const AssetTable& embedded_assets();

struct ResolvedAsset {
    std::string path;  // the table's key that answered
    const AssetBlob* blob;
};
// The file a request path is answered with: the path, then path + ".html", then
// path + "/index.html", then "/index.html" (an empty path is "index.html"). Nothing only when the
// table has no "/index.html" either.
std::optional<ResolvedAsset> resolve_asset(const AssetTable& table, std::string_view request_path);

Result<std::string> decompress_asset(const AssetBlob& blob);

// The content type for a file name, by its extension.
std::string_view content_type_for(std::string_view path);

}  // namespace tavik::desktop
