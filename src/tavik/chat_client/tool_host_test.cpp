/*
 * Checks the terminal's answers to frontend tool calls on two levels. The first tests call the
 * plain functions that read a file, name a MIME type, turn a location reply into a value, bound a
 * time-out and judge a typed answer. The later ones send a tool name and its argument text through
 * answer_frontend_tool, with a confirming callback and a ToolHost, and compare the JSON that comes
 * back. RecordingHost shows which operations were reached, while TerminalToolHost does the real
 * file read behind a scripted consent. The only location lookup put to TerminalToolHost is
 * declined, so these tests need neither a network nor a person at the keyboard.
 */
#include "tavik/chat_client/tool_host.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "tavik/chat_client/frontend_tools.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/test_support/run_task.hpp"
#include "tavik/test_support/temp_dir.hpp"

namespace tavik::chat_client {
namespace {

namespace asio = boost::asio;

// The stream is a temporary, so the file is flushed and closed at the end of that statement and is
// complete before its path is returned. Binary mode keeps the byte counts exact.
std::string write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
}

TEST(ReadFileTool, SizesTextCutsAndBase64) {
    test_support::TempDir dir;
    // Exactly kFileReadLimit bytes is still accepted. Only the text is cut, to kFileTextLimit,
    // while sizeBytes keeps the size of the whole file.
    auto exact = read_file_tool(write_file(dir.path / "exact.bin", std::string(1048576, 'a')));
    ASSERT_TRUE(exact) << exact.error().message();
    EXPECT_EQ((*exact)["sizeBytes"], 1048576);
    EXPECT_EQ((*exact)["data"].get<std::string>().size(), 51200u);
    EXPECT_EQ((*exact)["truncated"], true);

    // One byte more fails the call outright instead of returning a first part.
    const std::string big = write_file(dir.path / "big.bin", std::string(1048577, 'a'));
    EXPECT_EQ(read_file_tool(big).error().message(), "file too large: 1048577 bytes (limit 1048576 bytes)");

    // 51,201 bytes whose last three form one character that straddles byte 51,200.
    std::string text = std::string(51198, 'x') + "\xE4\xB8\x96";
    // The spaces around the path check that it is trimmed. A cut at byte 51,200 would keep two of
    // the last character's three bytes, so the text has to end before that character, at 51,198,
    // to stay valid UTF-8.
    auto cut = read_file_tool("  " + write_file(dir.path / "t.md", text) + " ");
    ASSERT_TRUE(cut);
    EXPECT_EQ((*cut)["data"], std::string(51198, 'x'));
    EXPECT_EQ((*cut)["truncated"], true);
    // Counted in bytes before the cut, not in characters, of which there are 51,199.
    EXPECT_EQ((*cut)["originalLength"], 51201);
    EXPECT_EQ((*cut)["encoding"], "utf-8");
    EXPECT_EQ((*cut)["mimeType"], "text/plain");
    EXPECT_EQ((*cut)["fileName"], "t.md");

    // A text of exactly the limit is whole, so the flag is set only from 51,201 bytes on.
    auto whole = read_file_tool(write_file(dir.path / "w.txt", std::string(51200, 'y')));
    EXPECT_EQ((*whole)["truncated"], false);

    // The explicit length keeps the zero byte, where a plain C string would end. 0xFF never occurs
    // in UTF-8, so the contents come as base64: FF 00 01 gives "/wAB".
    auto binary = read_file_tool(write_file(dir.path / "b.png", std::string("\xFF\x00\x01", 3)));
    ASSERT_TRUE(binary);
    EXPECT_EQ(
        json::write_compact(*binary),
        R"({"data":"/wAB","encoding":"base64","fileName":"b.png","mimeType":"image/png","originalLength":3,"sizeBytes":3,"truncated":false})");

    // An empty file is a success with empty UTF-8 text, not a failure.
    auto empty = read_file_tool(write_file(dir.path / "e.txt", ""));
    EXPECT_EQ(
        json::write_compact(*empty),
        R"({"data":"","encoding":"utf-8","fileName":"e.txt","mimeType":"text/plain","originalLength":0,"sizeBytes":0,"truncated":false})");

    // A directory can be examined but is refused for its kind. A missing path fails one step
    // earlier, and the end of that message is the system's wording, so only its beginning is
    // compared.
    EXPECT_EQ(read_file_tool(dir.path.string()).error().message(), dir.path.string() + " is not a regular file");
    EXPECT_TRUE(read_file_tool((dir.path / "none").string())
                    .error()
                    .message()
                    .starts_with("stat " + (dir.path / "none").string() + ": "));
    // A path that is blank after trimming gives the same failure as no path at all.
    EXPECT_EQ(read_file_tool(std::string(" ")).error().message(),
              "file.read requires explicit `path` in arguments (CLI has no file picker)");
    EXPECT_EQ(read_file_tool(std::nullopt).error().message(),
              "file.read requires explicit `path` in arguments (CLI has no file picker)");
}

// The fallback rows cover a name with two extensions, a name whose only dot leads it, a name
// without a dot, and a dot that belongs to a directory and not to the file.
TEST(ReadFileTool, MimeTypesByLowerCaseExtension) {
    struct Case {
        const char* path;
        const char* type;
    } cases[] = {{"REPORT.PDF", "application/pdf"},
                 {"archive.tar.gz", "application/octet-stream"},
                 {".bashrc", "application/octet-stream"},
                 {"Makefile", "application/octet-stream"},
                 {"/a.b/c", "application/octet-stream"},
                 {"x.HPP", "text/x-c++"},
                 {"v.mp4", "video/mp4"},
                 {"d/s.svg", "image/svg+xml"}};
    for (const auto& c : cases) EXPECT_EQ(mime_type_of(c.path), c.type) << c.path;
}

TEST(Geolocation, ReplyAndBounds) {
    // The integer longitude 2 comes out as 2.0, and the region that the reply lacks becomes null
    // instead of being left out. The accuracy is not taken from the reply, and source and
    // timestamp are the arguments passed in.
    auto v = location_from_reply(
        R"({"ip":"192.0.2.1","city":"C","country_name":"N","country_code":"NC","latitude":1.5,"longitude":2})",
        "127.0.0.1", 1700000000000);
    ASSERT_TRUE(v);
    EXPECT_EQ(
        json::write_compact(*v),
        R"({"city":"C","coords":{"accuracy":50000.0,"latitude":1.5,"longitude":2.0},"country":"N","countryCode":"NC","ip":"192.0.2.1","region":null,"source":"127.0.0.1","timestamp":1700000000000})");
    // A coordinate given as a string is not converted, even when its text reads as a number.
    EXPECT_EQ(location_from_reply(R"({"latitude":"1.5","longitude":2})", "h", 0).error().message(),
              "ipapi returned no coordinates");
    EXPECT_TRUE(location_from_reply("<html>", "h", 0).error().message().starts_with("ipapi decode: "));
    EXPECT_EQ(geolocation_timeout(std::nullopt), std::chrono::milliseconds(8000));
    EXPECT_EQ(geolocation_timeout(0), std::chrono::milliseconds(1));
    EXPECT_EQ(geolocation_timeout(300), std::chrono::milliseconds(300));
    // Turned into a signed number first, this value would be -1 and end at the lower bound.
    // Getting 60 s shows that the upper bound is applied to the unsigned value.
    EXPECT_EQ(geolocation_timeout(~0ull), std::chrono::milliseconds(60000));
}

TEST(Consent, OnlyYesAllows) {
    for (const char* yes : {"y", "Y", " yes ", "YeS"}) EXPECT_TRUE(consent_answer_allows(yes)) << yes;
    // The whole trimmed answer has to match: "yy" starts with an allowed letter and "y e s" keeps
    // its inner spaces, so both refuse. The empty string is what a bare Enter gives, in line with
    // the capital N of "[y/N]".
    for (const char* no : {"", "n", "no", "yy", "ja", "y e s"}) EXPECT_FALSE(consent_answer_allows(no)) << no;
}

// A host that records what it was asked.
struct RecordingHost final : ToolHost {
    std::vector<std::string> calls;
    asio::awaitable<Result<json::Value>> file_read(std::optional<std::string> prompt) override {
        // Recorded before the read, so a call that then fails still counts as reached.
        calls.push_back("file_read " + prompt.value_or("<none>"));
        co_return read_file_tool(prompt);
    }
    asio::awaitable<Result<json::Value>> geolocation(std::optional<std::uint64_t> t) override {
        calls.push_back("geolocation " + (t ? std::to_string(*t) : std::string("<none>")));
        co_return json::Value{{"ok", true}};
    }
    // Leaves no entry in `calls`; the result text shows that it ran.
    asio::awaitable<Result<json::Value>> voice_input() override { co_return voice_input_unsupported(); }
};

// Allows every call without a question.
tools::ConfirmTool allow_all() {
    return [](std::string, json::Value) -> asio::awaitable<Result<bool>> { co_return true; };
}

// Tool names match exactly, case included, and are checked before the arguments are parsed:
// "camera" with the broken text "{" is unsupported, not invalid. Empty or blank argument text
// counts as no arguments, so file.read gets as far as its missing path, while a literal null is
// refused. An unknown member is ignored, but a repeated one is an error.
TEST(FrontendTools, ArgumentsAndRouting) {
    struct Case {
        const char* tool;
        const char* arguments;
        std::string result;  // compact JSON, or a prefix ending in '*'
    } cases[] = {
        {"camera", "{", R"({"code":"not_supported","message":"frontend tool 'camera' is not supported by this host"})"},
        {"File.Read", "{}",
         R"({"code":"not_supported","message":"frontend tool 'File.Read' is not supported by this host"})"},
        {"voice.input", "{}",
         R"j({"code":"voice_input_failed","message":"voice.input is not supported in CLI (no microphone capture)"})j"},
        {"voice.input", "[]", R"({"code":"invalid_arguments","message":*)"},
        {"file.read", " \n ",
         R"j({"code":"file_read_failed","message":"file.read requires explicit `path` in arguments (CLI has no file picker)"})j"},
        {"file.read", R"({"prompt":"a","prompt":"b"})", R"({"code":"invalid_arguments","message":*)"},
        {"file.read", R"({"acceptMimeTypes":null})", R"({"code":"invalid_arguments","message":*)"},
        {"file.read", "null", R"({"code":"invalid_arguments","message":*)"},
        {"geolocation", R"({"timeoutMs":300,"other":1})", R"({"ok":true})"},
        {"geolocation", "", R"({"ok":true})"},
    };
    for (const auto& c : cases) {
        // A new host for each row, so `calls` holds nothing from an earlier one.
        RecordingHost host;
        json::Value r = test_support::run_task(answer_frontend_tool(host, allow_all(), c.tool, c.arguments));
        std::string got = json::write_compact(r);
        if (c.result.ends_with('*')) {
            // The star is dropped and the rest compared as a prefix, because the message after it
            // is the detailed wording of the parse failure.
            EXPECT_TRUE(got.starts_with(c.result.substr(0, c.result.size() - 1)))
                << c.tool << " " << c.arguments << ": " << got;
            // The starred rows are those with refused arguments, and the refusal has to come
            // before the operation runs.
            EXPECT_TRUE(host.calls.empty()) << c.arguments;
        } else {
            EXPECT_EQ(got, c.result) << c.tool << " " << c.arguments;
        }
    }
    RecordingHost host;
    json::Value bad = test_support::run_task(answer_frontend_tool(host, allow_all(), "file.read", "null"));
    EXPECT_NE(bad["message"].get<std::string>().find("struct FileReadArgs"), std::string::npos) << bad;
    json::Value typed = test_support::run_task(
        answer_frontend_tool(host, allow_all(), "file.read", "{\"multiple\":3}"));
    EXPECT_EQ(typed["code"], "invalid_arguments") << typed;
    (void)test_support::run_task(answer_frontend_tool(host, allow_all(), "geolocation", R"({"timeoutMs":300})"));
    // The three calls above share this host. Only the last has valid arguments, so a second entry
    // here would mean that a refused file.read had reached it.
    EXPECT_EQ(host.calls, std::vector<std::string>{"geolocation 300"});
}

TEST(FrontendTools, TheTerminalAsksFirst) {
    test_support::TempDir dir;
    // The file exists and can be read in each row, so a failure can come only from the consent.
    const std::string path = write_file(dir.path / "n.md", "# hi\n");
    struct Case {
        Consent consent;
        std::string result;
    } cases[] = {
        {Consent::Declined, R"({"code":"file_read_failed","message":"file.read declined by the user"})"},
        {Consent::NoTerminal,
         R"({"code":"file_read_failed","message":"file.read declined: no terminal to ask the user"})"},
        {Consent::Allowed,
         R"({"data":"# hi\n","encoding":"utf-8","fileName":"n.md","mimeType":"text/plain","originalLength":5,"sizeBytes":5,"truncated":false})"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> questions;
        TerminalToolHost host("127.0.0.1:1");
        auto confirm = terminal_confirm("127.0.0.1:1", [&](std::string q) -> asio::awaitable<Consent> {
            questions.push_back(std::move(q));
            co_return c.consent;
        });
        json::Value r = test_support::run_task(
            answer_frontend_tool(host, confirm, "file.read", "{\"prompt\":\" " + path + " \"}"));
        EXPECT_EQ(json::write_compact(r), c.result);
        // Stops the test when the count is wrong, since the next checks index the first question.
        ASSERT_EQ(questions.size(), 1u);
        EXPECT_NE(questions[0].find(path), std::string::npos) << questions[0];
        EXPECT_TRUE(questions[0].ends_with("[y/N] ")) << questions[0];
    }
    TerminalToolHost host("127.0.0.1:18937");
    auto refusing = terminal_confirm("127.0.0.1:18937", [](std::string q) -> asio::awaitable<Consent> {
        EXPECT_NE(q.find("127.0.0.1:18937"), std::string::npos) << q;
        co_return Consent::Declined;
    });
    json::Value r = test_support::run_task(answer_frontend_tool(host, refusing, "geolocation", "{}"));
    EXPECT_EQ(json::write_compact(r), R"({"code":"geolocation_failed","message":"geolocation declined by the user"})");
    // Without a path there is nothing to read: no question, the tool's own failure.
    r = test_support::run_task(answer_frontend_tool(host, refusing, "file.read", R"({"prompt":" "})"));
    // `refusing` would have produced the "declined" message, and its check for the host name would
    // have failed, so this text shows that no question was put.
    EXPECT_EQ(r["message"], "file.read requires explicit `path` in arguments (CLI has no file picker)") << r;
}

}  // namespace
}  // namespace tavik::chat_client
