/*
 * Tests the update cache in three parts: the JSON codec on strings, the file functions in a
 * temporary directory, and the age rule on plain numbers. The file tests use the functions that
 * take a directory, so the user's own data directory is not involved. The age rule gets its time
 * as an argument, which makes its limits exact without waiting for a clock.
 */
#include "tavik/update/cache.hpp"
#include "tavik/test_support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tavik::update {
namespace {

namespace fs = std::filesystem;

using test_support::slurp;
using test_support::TempDir;

TEST(UpdateCacheCodec, EncodesCompactInFieldOrder) {
    EXPECT_EQ(encode_update_cache({"0.10.0", 1741313730}), R"({"latest_version":"0.10.0","checked_at":1741313730})");
    // A quote inside the version text has to come out escaped, or the text would end the JSON
    // string early; a time of 0 is written like any other number.
    EXPECT_EQ(encode_update_cache({"a\"b", 0}), R"({"latest_version":"a\"b","checked_at":0})");
}

TEST(UpdateCacheCodec, DecodeAcceptsAndRefuses) {
    // 18446744073709551615 is the largest 64-bit unsigned value and is taken; one more is refused
    // instead of wrapping to 0.
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {R"({"latest_version":"0.3.0","checked_at":5})", true},
        {R"( { "checked_at" : 5 , "latest_version" : "0.3.0" } )", true},
        {R"({"latest_version":"0.3.0","checked_at":5,"extra":{"deep":[1,{"x":null}]}})", true},
        {R"({"latest_version":"0.3.0","checked_at":18446744073709551615})", true},
        {R"({"latest_version":"0.3.0"})", false},
        {R"({"checked_at":5})", false},
        {R"({"latest_version":"0.3.0","checked_at":-1})", false},
        {R"({"latest_version":"0.3.0","checked_at":1.5})", false},
        {R"({"latest_version":"0.3.0","checked_at":18446744073709551616})", false},
        {R"({"latest_version":"0.3.0","checked_at":"5"})", false},
        {R"({"latest_version":3,"checked_at":5})", false},
        {R"({"latest_version":"0.3.0","checked_at":5} x)", false},
        {R"({"latest_version":"0.3.0","latest_version":"0.4.0","checked_at":5})", false},
        {R"([1,2])", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto r = decode_update_cache(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.text << (r ? "" : " -> " + r.error().message());
    }
    // Here the repeat comes after both required keys were read, so the decoder may not stop as
    // soon as it has what it needs.
    auto r = decode_update_cache(R"({"latest_version":"0.3.0","checked_at":5,"latest_version":"x"})");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("duplicate field `latest_version`")) << r.error().message();
    auto missing = decode_update_cache(R"({"latest_version":"x"})");
    EXPECT_TRUE(missing.error().message().starts_with("missing field `checked_at`")) << missing.error().message();
}

TEST(UpdateCacheFile, WriteThenReadAndMissingFile) {
    TempDir dir;
    EXPECT_EQ(read_update_cache_at(dir.path).error().message(), "cache file not found");
    // The write does not create a missing directory; it reports failure.
    EXPECT_FALSE(write_update_cache_at(dir.path / "missing", "0.10.0"));
    ASSERT_TRUE(write_update_cache_at(dir.path, "0.10.0"));
    EXPECT_FALSE(fs::exists(dir.path / "update-cache.json.tmp"));
    std::string text = slurp(dir.path / "update-cache.json");
    EXPECT_TRUE(text.starts_with(R"({"latest_version":"0.10.0","checked_at":)")) << text;
    EXPECT_FALSE(text.ends_with("\n"));
    auto cache = read_update_cache_at(dir.path);
    ASSERT_TRUE(cache) << cache.error().message();
    EXPECT_EQ(cache->latest_version, "0.10.0");
    // The subtraction is unsigned: a stored time later than now would wrap to a huge number and
    // fail too, so this bounds both sides.
    EXPECT_LE(unix_now() - cache->checked_at, 5u);

    // The bytes FF and FE cannot occur in UTF-8, so the read stops before the JSON decoder. The
    // unnamed stream closes at the end of the statement, which puts the bytes in the file before
    // it is read.
    std::ofstream(dir.path / "update-cache.json") << "\xff\xfe";
    EXPECT_FALSE(read_update_cache_at(dir.path));
}

TEST(UpdateCacheFile, ReadOnlyFolderLeavesNoTrace) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes through folder permissions";
    TempDir dir;
    ::chmod(dir.path.c_str(), 0500);
    EXPECT_FALSE(write_update_cache_at(dir.path, "0.3.0"));
    // Mode 0500 bars new entries but still lets the owner list the folder, so this check works.
    EXPECT_TRUE(fs::is_empty(dir.path));
}

TEST(UpdateCacheFreshness, YoungerThanAnHour) {
    // With this value an age of 3599 is fresh and 3600 is not, since the limit itself is excluded.
    const std::uint64_t now = 1'000'000;
    struct Case {
        std::uint64_t checked_at;
        bool fresh;
    } cases[] = {
        {now - 3540, true}, {now - 3599, true}, {now - 3600, false}, {now - 3660, false}, {now + 500, true}, {0, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_fresh({"0.3.0", c.checked_at}, now), c.fresh) << c.checked_at;
    EXPECT_TRUE(is_fresh({"0.3.0", 5}, 0));  // a clock before 1970 cannot tell age
}

}  // namespace
}  // namespace tavik::update
