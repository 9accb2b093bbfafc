/*
 * Tests how frontend tool calls are dispatched and how the confirming wrapper guards them, against
 * fake hosts that write down what they are asked to run. dispatch_call builds a call from a tool
 * name and raw argument text and blocks until its result is there. A case is then judged by that
 * result and by the host's call list, which shows whether an operation was reached at all. A host
 * keeps its records from one call to the next, so the order of calls within a test matters to the
 * later checks.
 */
#include "tavik/tools/frontend.hpp"

#include <gtest/gtest.h>

#include "tavik/test_support/run_task.hpp"

namespace tavik::tools {
namespace {

namespace asio = boost::asio;
using json::Value;

// Records what the dispatch hands it; fails where told to.
class RecordingHost : public FrontendToolExecutor {
public:
    // The operations in the order they ran, spelled like the C++ methods ("file_read") and not
    // like the tools ("file.read").
    std::vector<std::string> calls;
    // Empty until geolocation has run, so comparing it with default arguments also proves that the
    // operation was reached.
    std::optional<records::GeolocationArgs> geo;
    std::optional<records::FileReadArgs> file;
    // Read by geolocation and file_read; voice_input succeeds whatever it says.
    bool fail = false;

    asio::awaitable<Result<Value>> geolocation(records::GeolocationArgs args) override {
        // Recorded before the failure check, so a failing operation still shows up in the list.
        calls.push_back("geolocation");
        geo = args;
        if (fail) co_return tavik::fail("no fix");
        co_return Value{{"lat", 1.5}};
    }
    asio::awaitable<Result<Value>> voice_input(records::VoiceInputArgs) override {
        calls.push_back("voice_input");
        co_return Value("spoken");
    }
    asio::awaitable<Result<Value>> file_read(records::FileReadArgs args) override {
        calls.push_back("file_read");
        file = args;
        if (fail) co_return tavik::fail("cannot open");
        co_return Value{{"files", Value::array()}};
    }
};

// Takes over the fallback that RecordingHost leaves at the base class's "not handled". The name
// and the argument text go into the record unparsed, so a test can see that they arrive as they
// were sent.
class OtherToolHost : public RecordingHost {
public:
    asio::awaitable<Result<std::optional<Value>>> execute_other(std::string name, std::string arguments) override {
        calls.push_back("other:" + name + ":" + arguments);
        if (name == "broken") co_return tavik::fail("it broke");
        co_return std::optional<Value>(Value("done"));
    }
};

// The call id "call-7" and the message id 42 are fixed, so that a test can check that both come
// back with the result.
registry::FrontendToolResult dispatch_call(FrontendToolExecutor& ex, std::string tool, std::string args) {
    return test_support::run_task(dispatch_frontend_tool(ex, {std::move(tool), std::move(args), "call-7", 42}));
}

// Compared with the whole result, so an extra member in an error object fails the test as well.
Value error_object(std::string_view code, std::string_view message) { return {{"code", code}, {"message", message}}; }

TEST(FrontendDispatch, PicksTheOperationByExactName) {
    RecordingHost host;
    auto geo = dispatch_call(host, "geolocation", "{}");
    EXPECT_EQ(geo.call_id, "call-7");
    EXPECT_EQ(geo.message_id, 42u);
    EXPECT_EQ(geo.result, (Value{{"lat", 1.5}}));
    EXPECT_EQ(host.geo, records::GeolocationArgs{});  // all three fields absent

    // A null prompt counts as absent, acceptExtensions fills accept_extensions, and the unknown
    // key "extra" is ignored rather than refused.
    auto file = dispatch_call(host, "file.read",
                              R"({"prompt":null,"multiple":true,"acceptExtensions":[".txt"],"extra":1})");
    EXPECT_EQ(file.result, (Value{{"files", Value::array()}}));
    ASSERT_TRUE(host.file);
    EXPECT_FALSE(host.file->prompt);
    EXPECT_EQ(host.file->multiple, true);
    EXPECT_EQ(host.file->accept_extensions, std::vector<std::string>{".txt"});
    EXPECT_EQ(dispatch_call(host, "voice.input", R"({"maxDurationMs":null})").result, Value("spoken"));
    EXPECT_EQ(host.calls, (std::vector<std::string>{"geolocation", "file_read", "voice_input"}));

    struct Case {
        const char* tool;
        const char* args;
        Value want;
    } failures[] = {
        {"clipboard", "{}", error_object("not_supported", "frontend tool 'clipboard' is not supported by this host")},
        {"Geolocation", "{}",
         error_object("not_supported", "frontend tool 'Geolocation' is not supported by this host")},
    };
    for (const auto& c : failures) EXPECT_EQ(dispatch_call(host, c.tool, c.args).result, c.want) << c.tool;
    // Still the three calls from above: neither unknown name reached an operation.
    EXPECT_EQ(host.calls.size(), 3u);
}

TEST(FrontendDispatch, FailuresBecomeErrorObjects) {
    RecordingHost host;
    // In turn: no JSON, cut short, a wrong type, no object, a key given twice, null for a list and
    // for a flag (prompt alone is shown to take one), and text after the object.
    for (const char* args : {"not json", "[1,", R"({"multiple":"yes"})", "null", R"({"prompt":"a","prompt":"b"})",
                             R"({"acceptMimeTypes":null})", R"({"multiple":null})", "{} x"}) {
        auto r = dispatch_call(host, "file.read", args);
        EXPECT_EQ(r.result["code"], "invalid_arguments") << args;
        EXPECT_FALSE(r.result["message"].get<std::string>().empty());
    }
    EXPECT_TRUE(host.calls.empty());  // bad arguments never reach the tool

    // No arguments at all is every key absent.
    for (const char* args : {"", " \n\t "}) {
        // Cleared so that the arguments of an earlier round cannot satisfy the comparison below.
        host.geo.reset();
        EXPECT_EQ(dispatch_call(host, "geolocation", args).result, (Value{{"lat", 1.5}})) << args;
        EXPECT_EQ(host.geo, records::GeolocationArgs{});
    }
    host.calls.clear();

    host.fail = true;
    EXPECT_EQ(dispatch_call(host, "geolocation", "{}").result, error_object("geolocation_failed", "no fix"));
    EXPECT_EQ(dispatch_call(host, "file.read", "{}").result, error_object("file_read_failed", "cannot open"));

    OtherToolHost other;
    // The name that RecordingHost turned down now reaches execute_other. "raw text" is not JSON,
    // so it also shows that arguments of other tools are passed on without being parsed.
    EXPECT_EQ(dispatch_call(other, "Geolocation", "raw text").result, Value("done"));
    EXPECT_EQ(dispatch_call(other, "broken", "{}").result, error_object("tool_failed", "it broke"));
    EXPECT_EQ(other.calls, (std::vector<std::string>{"other:Geolocation:raw text", "other:broken:{}"}));
}

TEST(FrontendDispatch, ConfirmingExecutorAsksBeforeFileAndLocation) {
    struct Case {
        const char* name;
        // Empty in the "no callback" case, where nullptr makes an empty std::function; confirm
        // then stays empty too.
        std::function<Result<bool>()> answer;
        bool runs;
    } cases[] = {
        {"yes", [] { return Result<bool>(true); }, true},
        {"no", [] { return Result<bool>(false); }, false},
        {"no answer", []() -> Result<bool> { return fail("no terminal attached"); }, false},
        {"no callback", nullptr, false},
    };
    for (const auto& c : cases) {
        RecordingHost host;
        std::vector<std::string> asked;
        ConfirmTool confirm;
        if (c.answer)
            confirm = [&, answer = c.answer](std::string tool, Value args) -> asio::awaitable<Result<bool>> {
                asked.push_back(tool + " " + args.dump());
                co_return answer();
            };
        // The wrapper holds a reference to host and its own copy of confirm. The callback is a
        // coroutine that uses its captures through the closure, so that copy has to live until
        // dispatch_call returns.
        ConfirmingExecutor guarded(host, confirm);
        auto file = dispatch_call(guarded, "file.read", R"({"multiple":true})");
        auto geo = dispatch_call(guarded, "geolocation", R"({"timeoutMs":5})");
        auto voice = dispatch_call(guarded, "voice.input", "{}");
        EXPECT_EQ(voice.result, Value("spoken")) << c.name;  // not a local file or the location: no question
        if (c.runs) {
            EXPECT_EQ(file.result, (Value{{"files", Value::array()}})) << c.name;
            EXPECT_EQ(geo.result, (Value{{"lat", 1.5}})) << c.name;
            EXPECT_EQ(host.calls, (std::vector<std::string>{"file_read", "geolocation", "voice_input"})) << c.name;
        } else {
            EXPECT_EQ(file.result["code"], "file_read_failed") << c.name;
            EXPECT_EQ(geo.result["code"], "geolocation_failed") << c.name;
            // A refusal, a missing answer and a missing callback all share this opening.
            EXPECT_TRUE(file.result["message"].get<std::string>().starts_with("file.read declined")) << file.result;
            EXPECT_EQ(host.calls, std::vector<std::string>{"voice_input"}) << c.name;
        }
        if (c.answer) {
            // The user is shown the parsed arguments, not the raw text: empty lists and a false
            // flag are filled in, while the absent prompt is left out. The question is asked once
            // per guarded call, whatever the answer, and not at all for voice.input.
            EXPECT_EQ(asked, (std::vector<std::string>{
                                 R"(file.read {"acceptExtensions":[],"acceptMimeTypes":[],"multiple":true})",
                                 R"(geolocation {"enableHighAccuracy":false,"timeoutMs":5})"}))
                << c.name;
        }
    }
}

}  // namespace
}  // namespace tavik::tools
