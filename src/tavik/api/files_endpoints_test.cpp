/*
 * Calls the two form-text helpers directly to pin which folder texts give a number and how a
 * byte-order mark ranks against the declared charset.
 */
#include "tavik/api/files_endpoints.hpp"

#include <gtest/gtest.h>

namespace tavik::api {
namespace {

TEST(FilesEndpoints, FolderIdText) {
    // The entry with U+3000 requires trimming of Unicode white space, not just ASCII. The last two
    // sit at the 64-bit edges: one past the maximum gives nothing, the minimum still parses.
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {" 42 ", 42},
        {"+7", 7},
        {"-5", -5},
        {"\u3000"
         "9\n",
         9},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"+-5", std::nullopt},
        {"4 2", std::nullopt},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775808", INT64_MIN},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_folder_id(text), want) << text;
}

TEST(FilesEndpoints, FormTextDecoding) {
    using namespace std::string_literals;
    // The s suffix keeps the embedded NULs. The literal is split because "\02" would be read as
    // one octal escape.
    const std::string le =
        "4\0"
        "2\0"s;
    const std::string be =
        "\0"
        "4\0"
        "2"s;
    EXPECT_EQ(decode_form_text(le, "text/plain; charset=UTF-16LE"), "42");
    EXPECT_EQ(decode_form_text("\xFF\xFE"s + le, std::nullopt), "42");
    EXPECT_EQ(decode_form_text("\xFE\xFF"s + be, "text/plain; charset=UTF-16LE"), "42");  // the mark wins
    EXPECT_EQ(decode_form_text("\xEF\xBB\xBF"
                               "42",
                               "text/plain; charset=UTF-16LE"),
              "42");
    EXPECT_EQ(decode_form_text("4\xff", "text/plain; charset=no-such-set"), "4\uFFFD");
}

}  // namespace
}  // namespace tavik::api
