/*
 * Checks two pure text functions, the rendering of a chat list reply and the shortening of table
 * cells, without a daemon or a terminal. Each test walks a table of inputs and exact outputs, so a
 * change of a single space in the list format fails here. The reply cases lean towards odd data:
 * wrong types, missing members, huge numbers and a reply that is no object.
 */
#include "tavik/dispatch/chats_cmd.hpp"

#include <gtest/gtest.h>

#include "tavik/i18n/localize.hpp"

namespace tavik::dispatch {
namespace {

std::string rendered(std::string_view reply_json) { return render_chat_list(json::Value::parse(reply_json)); }

TEST(ChatListRendering, Entries) {
    // The expected texts are English, and the locale is state shared by the process, so it is set
    // before the first rendering.
    i18n::set_ui_locale("en");
    struct Case {
        const char* reply;
        const char* shown;
    };
    // The second reply shows the fallbacks: a "pinned" that is a string is not a pin, a count of
    // 1.5 or a missing one prints 0, the lower-case kind "chat" drops the entry, an id beyond 64
    // signed bits prints 0, and a page total of -1 prints as 1. Ids are padded to eight places and
    // a space, so the nine digits of 123456789 push the name one column right.
    const Case cases[] = {
        {R"({"items":[{"kind":"CHAT","pinned":true,"chat":{"id":42,"name":"Trip plan","messageCount":12,"branchCount":1}}],
             "page":1,"totalPages":1,"totalElements":1})",
         "  [C] #42       Trip plan  (12 msgs / 1 branches)  ★pinned\n· page 1/1 · 1 item(s)\n"},
        {R"({"items":[{"kind":"CHAT","pinned":"true","chat":{"id":123456789,"name":"","messageCount":1.5}},
                      {"kind":"FOLDER","folder":{"id":7,"name":"Work"},"pinned":true},
                      {"kind":"chat","chat":{"id":1,"name":"hidden"}},
                      {"kind":"FOLDER","folder":{"id":18446744073709551615}}],
             "page":2,"totalPages":-1,"totalElements":30})",
         "  [C] #123456789 (unnamed)  (0 msgs / 0 branches)\n"
         "  [F] #7        Work  ★pinned\n"
         "  [F] #0        (unnamed)\n"
         "· page 2/1 · 30 item(s)\n"},
        {R"({"items":[],"page":3,"totalPages":2.0})", "  (empty)\n· page 3/1 · 0 item(s)\n"},
        {"null", "  (empty)\n· page 1/1 · 0 item(s)\n"},
        // Names from the cloud keep their line breaks and tabs; other control characters cannot
        // reach the terminal.
        {R"({"items":[{"kind":"FOLDER","folder":{"id":1,"name":"a\nb\tc\u001b[31md\u009be\u007f"}}]})",
         "  [F] #1        a\nb\tc\uFFFD[31md\uFFFDe\uFFFD\n· page 1/1 · 0 item(s)\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(rendered(c.reply), c.shown) << c.reply;
}

TEST(ChatListRendering, TruncateChars) {
    struct Case {
        const char* text;
        std::size_t max;
        const char* out;
    };
    // The limit counts code points, and "…" comes on top of it: "abcd" at 3 gives four characters.
    // "日本語" is nine bytes but fits a limit of 3. In "a\r\nb" the two line-end characters become
    // two spaces, not one.
    const Case cases[] = {
        {"abc", 3, "abc"},
        {"abcd", 3, "abc…"},
        {"a\r\nb", 10, "a  b"},
        {"", 0, ""},
        {"", 5, ""},
        {"x", 0, "…"},
        {"héllo wörld", 5, "héllo…"},
        {"日本語テキスト", 3, "日本語…"},
        {"日本語", 3, "日本語"},
        {"a\nb", 2, "a …"},
    };
    for (const auto& c : cases) EXPECT_EQ(truncate_chars(c.text, c.max), c.out) << c.text << " " << c.max;
}

}  // namespace
}  // namespace tavik::dispatch
