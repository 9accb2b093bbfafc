/*
 * Answers requests for the embedded web UI. A request path is turned into a table key by
 * resolve_asset, whose result points at a compressed blob that decompress_asset then unpacks;
 * content_type_for labels a path by its extension. Nothing is cached, so each call to
 * decompress_asset unpacks the blob afresh.
 */
#include "tavik/desktop/assets.hpp"

#include <algorithm>

#include <brotli/decode.h>

namespace tavik::desktop {

const AssetBlob* AssetTable::find(std::string_view path) const {
    // The binary search relies on the entries being sorted by path in byte order. It yields the
    // first entry not less than the path, so equality still has to be checked.
    auto it = std::lower_bound(entries.begin(), entries.end(), path,
                               [](const AssetEntry& e, std::string_view p) { return e.path < p; });
    if (it == entries.end() || it->path != path || it->blob >= blobs.size()) return nullptr;
    return &blobs[it->blob];
}

std::optional<ResolvedAsset> resolve_asset(const AssetTable& table, std::string_view request_path) {
    if (request_path.starts_with('/')) request_path.remove_prefix(1);
    const std::string path = request_path.empty() ? std::string("index.html") : std::string(request_path);
    // For "/en/chats" this tries "/en/chats", "/en/chats.html", "/en/chats/index.html" and then
    // "/index.html".
    for (std::string candidate :
         {"/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")}) {
        if (const AssetBlob* blob = table.find(candidate)) return ResolvedAsset{std::move(candidate), blob};
    }
    return std::nullopt;
}

Result<std::string> decompress_asset(const AssetBlob& blob) {
    std::string out(blob.raw_size, '\0');
    // Goes in as the room available and comes back as the bytes written, so content shorter than
    // raw_size is caught by the comparison below.
    std::size_t size = out.size();
    if (BrotliDecoderDecompress(blob.size, blob.data, &size, reinterpret_cast<std::uint8_t*>(out.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        size != blob.raw_size)
        return fail("embedded asset does not decompress");
    return out;
}

std::string_view content_type_for(std::string_view path) {
    struct Row {
        std::string_view ext, type;
    };
    static constexpr Row kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".xml", "application/xml"},
        {".wasm", "application/wasm"},
        {".jpg", "image/jpeg"},
    };
    // Only the last path segment counts, so a folder named "x.html" gives its files no type.
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    for (const auto& row : kTypes)
        if (name.ends_with(row.ext)) return row.type;
    return "application/octet-stream";
}

}  // namespace tavik::desktop
