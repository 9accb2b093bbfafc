// The reading and rendering rules of the app commands, apart from the daemon: the generation
// stream reader, timestamps, the target match, exit codes and upload replies.

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include "tavik/chat_client/attachments.hpp"
#include "tavik/dispatch/app_generation.hpp"
#include "tavik/dispatch/app_run_cmd.hpp"
#include "tavik/dispatch/app_target.hpp"
#include "tavik/dispatch/app_version_cmd.hpp"
#include "tavik/dispatch/catalogue_cmd.hpp"

namespace tavik::dispatch {
namespace {

json::Value parse(const char* text) { return json::Value::parse(text); }

// Joins all pushed text, so a test need not care how it was split, and counts the finish calls, so
// a second one would show.
struct RecordingSink final : GenerationSink {
    std::string text;
    int finished = 0;
    void push(std::string_view t) override { text += t; }
    void finish() override { ++finished; }
};

TEST(AppGenerationReader, Events) {
    // `pieces` are fed one by one as they might come off the network. `done_by_event` tells
    // whether the events alone ended the stream, before end() was called.
    struct Case {
        std::vector<std::string> pieces;
        std::string text;
        std::optional<std::string> version, error;
        bool cancelled = false;
        bool done_by_event = true;
    };
    // Uses CRLF line ends and no space after "data:". The first case cuts it after 26 and 27
    // bytes, inside the key of the data line, so the reader has to hold an unfinished line until
    // the rest arrives.
    const std::string han = "event: STREAMING\r\ndata:{\"text\":\"中\"}\r\n\r\n";
    // A preferred member that is present but null still hides its alternative: "delta" null gives
    // no text although "text" is there, and "versionId" null gives no version although
    // "version_id" is. A number such as 42 is returned as text. FAILED with unreadable data still
    // yields an error, and text after it, even in the same piece, is ignored. Two data lines under
    // one event both count, giving "cd".
    const Case cases[] = {
        // A character and a line end split between pieces.
        {{han.substr(0, 26), han.substr(26, 1), han.substr(27)}, "中", {}, {}, false, false},
        {{"event: STREAMING\ndata: {\"delta\":null,\"text\":\"x\"}\n\nevent: COMPLETED\ndata: {\"versionId\":42}\n\n"},
         "",
         "42",
         {},
         false,
         true},
        {{"event: COMPLETED\ndata: {\"versionId\":null,\"version_id\":\"v\"}\n\n"}, "", {}, {}, false, true},
        {{"event: COMPLETED\ndata: {\"version_id\":\"v\"}\n\n"}, "", "v", {}, false, true},
        {{"event: FAILED\ndata: not json\n\n"}, "", {}, "unknown error", false, true},
        {{"event: FAILED\ndata: {\"message\":\"boom\"}\n\nevent: STREAMING\ndata: {\"text\":\"late\"}\n\n"},
         "",
         {},
         "boom",
         false,
         true},
        {{"event: CANCELLED\ndata: {}\n\n"}, "", {}, {}, true, true},
        // A data line without an event, and an event cut from its data by a blank line.
        {{"data: {\"text\":\"a\"}\n\nevent: STREAMING\n\ndata: {\"text\":\"b\"}\n\n"}, "", {}, {}, false, false},
        {{"event: STREAMING\ndata: {\"content\":\"c\"}\ndata: {\"text\":\"d\"}\n\n"}, "cd", {}, {}, false, false},
    };
    for (const auto& c : cases) {
        RecordingSink sink;
        GenerationReader reader(sink);
        for (const auto& p : c.pieces)
            if (!reader.done()) reader.feed(p);
        // Read before end(), so that the flag reflects only the events fed so far.
        EXPECT_EQ(reader.done(), c.done_by_event) << c.pieces.front();
        reader.end();
        EXPECT_EQ(sink.text, c.text) << c.pieces.front();
        // Exactly one finish is expected whether an event or end() closed the stream; calling
        // end() after a final event must not add another.
        EXPECT_EQ(sink.finished, 1) << c.pieces.front();
        EXPECT_EQ(reader.outcome().version_id, c.version) << c.pieces.front();
        EXPECT_EQ(reader.outcome().error, c.error) << c.pieces.front();
        EXPECT_EQ(reader.outcome().cancelled, c.cancelled) << c.pieces.front();
    }
    // A JSON body contributes its message; any other body is used as text with the white space
    // around it removed.
    EXPECT_EQ(refused_turn_error(404, R"({"message":"app not found"})"), "HTTP 404 Not Found: app not found");
    EXPECT_EQ(refused_turn_error(500, "  oops \n"), "HTTP 500 Internal Server Error: oops");
}

// The zone is pinned, and tzset makes the C library take it up, because the expected texts are
// local times. The setting stays for the rest of the process.
TEST(AppVersionTexts, LocalTimestamp) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    struct Case {
        const char* value;  // nullptr: no member
        const char* shown;
    };
    // Numbers are milliseconds since 1970. 1700000000999 shows second 1700000000, the 999 ms being
    // dropped, and -1 rounds down to the second before the epoch, not up to zero. Text is shown as
    // it is, but fractions, other types and numbers too large for a date become "?".
    const Case cases[] = {
        {"0", "1970-01-01 00:00:00"},
        {"-1", "1969-12-31 23:59:59"},
        {"1700000000999", "2023-11-14 22:13:20"},
        {"1.5", "?"},
        {R"("")", "?"},
        {R"("yesterday")", "yesterday"},
        {"null", "?"},
        {"true", "?"},
        {"18446744073709551615", "?"},
        {"9223372036854775807", "?"},
        {nullptr, "?"},
    };
    for (const auto& c : cases) {
        // The value is kept in a variable because the formatter takes a pointer; a null pointer
        // stands for a record without the member.
        const json::Value v = c.value ? parse(c.value) : json::Value();
        EXPECT_EQ(format_local_timestamp(c.value ? &v : nullptr), c.shown) << (c.value ? c.value : "absent");
    }
    // Here too a null member blocks the fallback to "message", which is used only when
    // "changeSummary" is absent.
    EXPECT_EQ(version_summary_text(parse(R"({"changeSummary":null,"message":"fix"})")), "");
    EXPECT_EQ(version_summary_text(parse(R"({"message":"fix"})")), "fix");
    EXPECT_EQ(version_summary_text(parse(R"([1])")), "");
}

TEST(AppVersionTexts, Listing) {
    const auto listed = render_version_list(
        "7", parse(R"({"content":[{"versionNo":3,"id":"abc","createdAt":"t","changeSummary":"s"},{"versionNo":""}]})"));
    // The second record lacks everything: version and date become "?", while the id column is left
    // blank but keeps its width, so the rows stay aligned.
    EXPECT_EQ(listed, "Versions of app #7:\n  v3     id=abc      t  s\n  v?     id=         ?  \n");
    // "items" is not a list key for versions, unlike for the store list, so this reply counts as
    // having no records.
    EXPECT_EQ(render_version_list("7", parse(R"({"items":[{"id":1}]})")), "  (no version records)\n");
    // The record has no id, so the requested one is shown. The "\r" of a CRLF is removed, and the
    // final newline does not start a third line.
    const auto shown = render_version_detail(parse(R"({"content":"a\r\nb\n"})"), "v9");
    EXPECT_EQ(
        shown,
        "Version (id: v9)\n  id       : v9\n  createdAt: ?\n  content (first 20 lines):\n      1│ a\n      2│ b\n");
}

TEST(AppTarget, StoreListAndNameMatch) {
    // "page.content" is looked at first, and finding an object there gives an empty list instead
    // of moving on to "items".
    EXPECT_EQ(store_list_items(parse(R"({"page":{"content":{"x":1}},"items":[{"id":1}]})")).size(), 0u);
    EXPECT_EQ(store_list_items(parse(R"({"data":{"records":[{"id":1},{"id":2}]}})")).size(), 2u);
    EXPECT_EQ(store_list_items(parse(R"({"items":[{"id":1}]})")).size(), 1u);
    // One numeric id, one name used twice, one entry without an id and one whose id is null.
    const auto items = store_list_items(parse(
        R"({"page":{"content":[{"id":7,"name":"A"},{"id":"x","name":"B"},{"id":"y","name":"B"},{"name":"C"},{"id":null,"name":"D"}]}})"));
    EXPECT_EQ(match_app_name(items, "A").value(), "7");
    // Two matches are refused, never settled by taking the first, since the caller would act on
    // the wrong app.
    EXPECT_EQ(match_app_name(items, "B").error().message(),
              "Name `B` matches multiple apps; please use the numeric ID instead.");
    // "a" fails because case matters. C and D do exist by name, but without a usable id they count
    // as not found.
    for (const char* missing : {"a", "C", "D", "Z"})
        EXPECT_EQ(match_app_name(items, missing).error().message(),
                  std::string("App `") + missing + "` not found or does not belong to current user.");
}

TEST(AppRunReplies, ExitCodeAndUpload) {
    // Only an integer that fits the signed 64-bit result is taken; fractions, text and 2^64 - 1
    // read as 0. "exit_code" is consulted only when "exitCode" is absent, so a null there gives 0
    // and not 4.
    const std::pair<const char*, std::int64_t> codes[] = {
        {R"({"exitCode":3})", 3},
        {R"({"exitCode":-1})", -1},
        {R"({"exitCode":2.5})", 0},
        {R"({"exitCode":"3"})", 0},
        {R"({"exitCode":null,"exit_code":4})", 0},
        {R"({"exit_code":4})", 4},
        {R"({"exitCode":18446744073709551615})", 0},
        {"null", 0},
    };
    for (const auto& [reply, code] : codes) EXPECT_EQ(reply_exit_code(parse(reply)), code) << reply;

    auto ok = chat_client::attachment_from_reply(200, parse(R"({"success":true,"file":{"userFileId":-5}})"),
                                                 "/d/report.pdf");
    // The following lines dereference the result, so a failure must end the test here.
    ASSERT_TRUE(ok);
    // The name is the last part of the path. A negative id is accepted, and a size missing from
    // the reply reads as 0.
    EXPECT_EQ(ok->name, "report.pdf");
    EXPECT_EQ(ok->user_file_id, -5);
    EXPECT_EQ(ok->size, 0u);
    // HTTP 200 is not enough: "success" must hold as well, and on refusal the reply's own message
    // is preferred over the general text.
    EXPECT_EQ(
        chat_client::attachment_from_reply(200, parse(R"({"success":false,"message":"m"})"), "p").error().message(),
        "m");
    EXPECT_EQ(chat_client::attachment_from_reply(500, json::Value(), "p").error().message(), "upload failed");
    EXPECT_EQ(chat_client::attachment_from_reply(200, parse(R"({"success":true})"), "p").error().message(),
              "missing userFileId in upload response");
}

// The query is put within bounds before it is sent: the keyword is trimmed, page 0 becomes 1, size
// 1000 is cut to 200, and blank modalities are left out, which leaves three pairs.
TEST(CatalogueCommands, ModelsQueryAndToolFilter) {
    cli::command::Models m;
    m.keyword = " gpt ";
    m.size = 1000;
    m.page = 0;
    m.output_modalities = "  ";
    const auto q = models_query(m);
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[0], (std::pair<std::string, std::string>{"q", "gpt"}));
    EXPECT_EQ(q[1], (std::pair<std::string, std::string>{"page", "1"}));
    EXPECT_EQ(q[2], (std::pair<std::string, std::string>{"size", "200"}));
    const std::vector<json::Value> tools = {parse(R"({"id":"a","description":"ÜBER web"})"),
                                            parse(R"({"id":"b","name":"Web"})"), parse(R"({"id":"c"})")};
    // Case is ignored beyond ASCII too, so "über" finds "ÜBER".
    EXPECT_EQ(filter_tools_by_keyword(tools, "über").size(), 1u);
    // Matches one tool by its description and another by its name; the third has neither and is
    // passed over.
    EXPECT_EQ(filter_tools_by_keyword(tools, "WEB").size(), 2u);
    EXPECT_EQ(render_tool_list({}), "  (empty)\n");
}

}  // namespace
}  // namespace tavik::dispatch
