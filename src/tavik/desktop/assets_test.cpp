/*
 * Checks the asset lookup, decompression and content types against a small table built in memory.
 * Pages are compressed with brotli at run time, listed as blobs and reached through sorted
 * entries, so a request runs the whole way from path to decompressed body.
 */
#include "tavik/desktop/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <vector>

namespace tavik::desktop {
namespace {

std::string packed(std::string_view raw) {
    // The buffer starts at the encoder's upper bound and is cut to the real size afterwards, since
    // the blob's compressed size is taken from this string.
    std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, raw.size(),
                                      reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

TEST(DesktopAssets, FourFormsThenIndex) {
    const std::string index = packed("index"), chats = packed("chats"), docs = packed("docs");
    // The blobs point into the strings above, which must outlive the table. The last number is the
    // decompressed length: 5 for "index" and "chats", 4 for "docs".
    const AssetBlob blobs[] = {
        {reinterpret_cast<const std::uint8_t*>(index.data()), index.size(), 5},
        {reinterpret_cast<const std::uint8_t*>(chats.data()), chats.size(), 5},
        {reinterpret_cast<const std::uint8_t*>(docs.data()), docs.size(), 4},
    };
    // Keep these in byte order, because find does a binary search. Both chats pages share blob 1.
    const AssetEntry entries[] = {
        {"/docs/en/index.html", 2},
        {"/en/chats.html", 1},
        {"/index.html", 0},
        {"/zh/chats.html", 1},
    };
    const AssetTable table{entries, blobs};
    const struct {
        const char* request;
        const char* path;
        const char* body;
    } cases[] = {
        {"/en/chats", "/en/chats.html", "chats"},
        {"/en/chats.html", "/en/chats.html", "chats"},
        {"zh/chats", "/zh/chats.html", "chats"},
        {"/docs/en", "/docs/en/index.html", "docs"},
        {"/", "/index.html", "index"},
        {"", "/index.html", "index"},
        {"/nope/x", "/index.html", "index"},
        {"/en/chats/", "/index.html", "index"},
    };
    // The trailing slash in "/en/chats/" is kept, so the forms tried are "/en/chats/",
    // "/en/chats/.html" and "/en/chats//index.html"; none is in the table and the index answers.
    for (const auto& c : cases) {
        auto found = resolve_asset(table, c.request);
        ASSERT_TRUE(found) << c.request;
        EXPECT_EQ(found->path, c.path) << c.request;
        auto body = decompress_asset(*found->blob);
        ASSERT_TRUE(body) << c.request;
        EXPECT_EQ(*body, c.body) << c.request;
    }
    // With no entries even the "/index.html" fallback is missing, the one way to get no asset.
    EXPECT_FALSE(resolve_asset(AssetTable{}, "/"));
    // A blob whose stated size is wrong is refused, not served cut or padded.
    const AssetBlob wrong{blobs[0].data, blobs[0].size, 6};
    EXPECT_FALSE(decompress_asset(wrong));
}

TEST(DesktopAssets, ContentTypeByExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"/en/chats.html", "text/html; charset=utf-8"},
        {"/app.js", "text/javascript; charset=utf-8"},
        {"/style.css", "text/css; charset=utf-8"},
        {"/feeds/en/changelog.json", "application/json"},
        {"/en/chats.txt", "text/plain; charset=utf-8"},
        {"/app.svg", "image/svg+xml"},
        {"/a/b.png", "image/png"},
        {"/f.woff2", "font/woff2"},
        {"/sitemap.xml", "application/xml"},
        {"/x.html/blob", "application/octet-stream"},
    };
    // "/x.html/blob" shows that an extension in a folder name is ignored.
    for (auto [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

}  // namespace
}  // namespace tavik::desktop
