/*
 * Checks the request body, the content type test, the dry-run report and the event reader one by
 * one, then the whole exchange against a local fake daemon. The texts are compared in full, so the
 * fixtures fix the locale to English and put the earlier one back. Most tests walk a table of
 * cases with fresh sinks and a fresh reader for each, because a reader keeps its state from one
 * event to the next. StringSink stands in for both output streams.
 */
#include "tavik/dispatch/do_stream.hpp"

#include <gtest/gtest.h>

#include "tavik/i18n/localize.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/test_support/fake_daemon.hpp"
#include "tavik/test_support/run_task.hpp"

namespace tavik::dispatch {
namespace {

// The locale is shared by the whole process, so the one found at the start is saved and restored;
// otherwise a later test would depend on the order of the tests.
struct EnglishTexts : testing::Test {
    void SetUp() override {
        saved_ = std::string(i18n::current_ui_locale());
        i18n::set_ui_locale("en");
    }
    void TearDown() override { i18n::set_ui_locale(saved_); }
    std::string saved_;
};

using DoRequestBody = EnglishTexts;
using DryRunReport = EnglishTexts;
using DoEvents = EnglishTexts;

TEST_F(DoRequestBody, NameAlsoWhenEmptyModelOnlyWhenSet) {
    DoRunRequest r{.intent = "tidy", .name = "", .model = "", .app_id = std::nullopt};
    // The expected text lists the keys alphabetically, not in the order the body is filled. The
    // empty name is present and the empty model is not.
    EXPECT_EQ(json::write_compact(do_request_body(r)), R"({"dryRun":false,"input":"tidy","name":"","noCreate":false})");
    // The second request turns each choice round: no name, a real model, a chosen app and both
    // flags true.
    r = {.intent = "tidy", .name = std::nullopt, .model = "m1", .app_id = "11", .dry_run = true, .no_create = true};
    EXPECT_EQ(json::write_compact(do_request_body(r)),
              R"({"appId":"11","dryRun":true,"input":"tidy","model":"m1","noCreate":true})");
}

// The cases cover a parameter after the name, the name inside a longer value, a tab, other letter
// case, no header, and a control or non-ASCII byte that spoils an otherwise matching value.
TEST(DoContentType, JsonOnlyWhenNamedInPlainAscii) {
    const struct {
        std::optional<std::string> type;
        bool json;
    } cases[] = {
        {"application/json", true},          {"application/json; charset=utf-8", true},
        {"text/x-application/json\t", true}, {"text/event-stream", false},
        {"Application/JSON", false},         {std::nullopt, false},
        {"application/json\x01", false},     {"application/json; name=\xC3\xA9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_json_content_type(c.type), c.json) << c.type.value_or("(none)");
}

// In the three-entry case the second entry has a numeric appId and a score sent as text, and no
// name, so each falls back on its own: "?", 0.00 and "?". The mid case shows that its two
// candidates and its matchedName are ignored.
TEST_F(DryRunReport, Lines) {
    const struct {
        std::string body;
        std::string report;
    } cases[] = {
        {R"({"tier":"high","score":0.951,"matchedName":"tidy-a","highCandidates":[{"appId":"11","name":"tidy-a","score":0.95}]})",
         "[dry-run] Would run: tidy-a (score: 0.95)\n"},
        {R"({"tier":"high","score":1,"highCandidates":[]})", "[dry-run] Would run:  (score: 1.00)\n"},
        {R"({"tier":"high","highCandidates":[{"appId":"11","name":"tidy-a","score":0.95},)"
         R"({"appId":12,"score":"0.9"},{"name":"c","score":1}]})",
         "[dry-run] Multiple scripts matched:\n  1. tidy-a  (0.95) [11]\n  2. ?  (0.00) [?]\n  3. c  (1.00) [?]\n"},
        {R"({"tier":"mid","score":0.5,"matchedName":"x","highCandidates":[{},{}]})",
         "[dry-run] No matching script (best score: 0.50)\n"},
        {R"({"tier":"miss"})", "[dry-run] No matching script (best score: 0.00)\n"},
        {R"({"tier":"HIGH","score":0.9})", "[dry-run] No matching script (best score: 0.90)\n"},
        {"null", "[dry-run] No matching script (best score: 0.00)\n"},  // a body that was not JSON
        {"[1,2]", "[dry-run] No matching script (best score: 0.00)\n"},
    };
    // The parse result is dereferenced unchecked, so each body in the table must be valid JSON;
    // the text "null" gives the null value that stands for an unreadable body.
    for (const auto& c : cases) EXPECT_EQ(dry_run_report(*json::parse_value(c.body)), c.report) << c.body;
}

// The reader holds references to the two sinks, so they are declared before it: members are built
// in that order and destroyed in reverse.
struct EventRun {
    term::StringSink out, err;
    DoEventReader reader{out, err};
    std::optional<int> status;

    // Events as (name, data) pairs, fed as one event stream; stops at the first exit status.
    EventRun& events(std::initializer_list<std::pair<std::string_view, std::string_view>> list) {
        std::string body;
        // The blank line after each data line is what completes an event; without it the reader
        // would go on waiting.
        for (const auto& [name, data] : list)
            body += "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
        auto fed = reader.feed(body);
        // The text after the check is evaluated only when the check fails, so error() is not
        // called on a success.
        EXPECT_TRUE(fed) << fed.error().message();
        // The first test is for a reader failure, the second for a status; without one, the
        // earlier value of status stays.
        if (fed && *fed) status = **fed;
        return *this;
    }
};

// Values that are no usable integer count as 0: null, 2.0, the string "2" and a number beyond 64
// signed bits. The mapping then gives 1 for 256, 255 for -1 and 2 for 4294967298, which is 2^32 +
// 2.
TEST_F(DoEvents, ClosedTakesTheFirstPresentCodeThroughTheExitMapping) {
    const struct {
        std::string data;
        std::string code;
        int status;
    } cases[] = {
        {R"({"exitCode":0})", "0", 0},
        {R"({"exitCode":3})", "3", 3},
        {R"({"exitCode":null,"exit_code":7})", "0", 0},  // present, so exit_code is not read
        {R"({"exit_code":7})", "7", 7},
        {R"({"exitCode":2.0})", "0", 0},
        {R"({"exitCode":"2"})", "0", 0},
        {R"({"exitCode":256})", "256", 1},
        {R"({"exitCode":-1})", "-1", 255},
        {R"({"exitCode":4294967298})", "4294967298", 2},  // its 32 bits
        {R"({"exitCode":18446744073709551615})", "0", 0},
        {"not json", "0", 0},
        {"", "0", 0},
    };
    for (const auto& c : cases) {
        EventRun run;
        run.events({{"closed", c.data}});
        EXPECT_EQ(run.status, c.status) << c.data;
        EXPECT_EQ(run.out.text, "■ script exited (code=" + c.code + ")\n") << c.data;
        // The error side stays empty even for a non-zero code, since no progress event said that a
        // script was generated.
        EXPECT_EQ(run.err.text, "") << c.data;
    }
}

TEST_F(DoEvents, ClosedEndsTheRunAtOnce) {
    EventRun run;
    // All three events arrive in one piece, so they are already split when the first one ends the
    // run; neither the late text nor the second code may show.
    run.events(
        {{"closed", R"({"exitCode":0})"}, {"text_delta", R"({"text":"late"})"}, {"closed", R"({"exitCode":5})"}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.text, "■ script exited (code=0)\n");
}

TEST_F(DoEvents, ProgressAndOutputGoWhereTheyBelong) {
    EventRun run;
    // The list mixes events that show something with ones that must not: an unlisted phase, an
    // empty delta, a phase that is a number and an unknown event name.
    run.events({{"do_progress", R"({"phase":"preflight_checking","total":3})"},
                {"do_progress", R"({"phase":"creating","name":"report-tool"})"},
                {"do_progress", R"({"phase":"generating","appId":"1"})"},
                {"gen_delta", R"({"delta":"import "})"},
                {"gen_delta", R"({"delta":""})"},
                {"gen_delta", R"({"delta":"tavik"})"},
                {"gen_completed", R"({})"},
                {"do_progress", R"({"phase":"installing","name":"report-tool","appId":"1"})"},
                {"do_progress", R"({"phase":"running","name":"","appId":""})"},
                {"do_progress", R"({"phase":7})"},
                {"started", R"({"runId":"r1"})"},
                {"text_delta", R"({"text":"ok","channel":"stdout"})"},
                {"text_delta", R"({"text":"warn","channel":"stderr"})"},
                {"text_delta", R"({"text":"caps","channel":"STDERR"})"},
                {"text_delta", R"({"channel":"stdout"})"},
                {"text_delta", "not json"}});
    // No closed or failed event was sent, so there is no status yet.
    EXPECT_EQ(run.status, std::nullopt);
    // The running event has an empty name, hence "Running ..." with nothing between, while the
    // stored name stays as it was.
    EXPECT_EQ(run.err.text,
              "Creating script: report-tool...\nGenerating script code...\nimport tavik\n"
              "Installing report-tool...\nRunning ...\nwarn\n");
    // Upper-case "STDERR" is not recognised and lands here. The last two blank lines come from the
    // event without text and the one whose data is not JSON.
    EXPECT_EQ(run.out.text, "ok\ncaps\n\n\n");
    const DoStreamState& s = run.reader.state();
    EXPECT_EQ(s.last_app_id, "1");  // an empty appId keeps the last one
    EXPECT_EQ(s.last_name, "report-tool");
    EXPECT_TRUE(s.generated);
}

// The hint needs both a generated script and a bad end. It names the app by id once a progress
// event has given one, else by name; the last case has neither and so shows no hint.
TEST_F(DoEvents, FixHintOnlyForANewScriptThatFailed) {
    const std::string tip_app = "  Tip: use `tavik app discuss 9` to fix code errors with AI assistance.\n";
    const std::string tip_name = "  Tip: use `tavik app discuss report-tool` to fix code errors with AI assistance.\n";
    const std::string creating = R"({"phase":"creating","name":"report-tool"})";
    const std::string generating_9 = R"({"phase":"generating","appId":"9"})";
    const std::string running = R"({"phase":"running","name":"tidy-a","appId":"11"})";
    const struct {
        std::vector<std::string> progress;
        std::string closing, data;
        int status;
        std::string err_tail;
    } cases[] = {
        {{creating}, "closed", R"({"exitCode":2})", 2, tip_name},
        {{creating, generating_9}, "closed", R"({"exitCode":2})", 2, tip_app},
        {{creating}, "closed", R"({"exitCode":0})", 0, "Creating script: report-tool...\n"},
        {{running}, "closed", R"({"exitCode":2})", 2, "Running tidy-a...\n"},
        {{running}, "failed", R"({"message":"boom"})", 1, "Running tidy-a...\n[run] failed: boom\n"},
        {{creating}, "failed", "{}", 1, "[run] failed: execution failed\n" + tip_name},
        {{R"({"phase":"generating"})"}, "failed", "{}", 1, "[run] failed: execution failed\n"},  // nothing to name
    };
    for (const auto& c : cases) {
        EventRun run;
        // Each progress event is fed by its own call, so the closing event relies on what the
        // reader remembers from earlier calls.
        for (const auto& p : c.progress) run.events({{"do_progress", p}});
        run.events({{c.closing, c.data}});
        EXPECT_EQ(run.status, c.status) << c.data;
        // Only the end of the text is compared. Where the expected tail stops at "Running
        // tidy-a...", this also proves that no hint followed.
        EXPECT_TRUE(run.err.text.ends_with(c.err_tail)) << run.err.text;
    }
}

TEST_F(DoEvents, FramingAcrossPiecesAndOutsideText) {
    EventRun run;
    // The body mixes both kinds of line ending, data without an event name, a comment line and
    // spaces round an event name. Only the three named events may have an effect.
    const std::string body =
        "event: text_delta\r\ndata: {\"text\":\"\xE4\xB8\x96\"}\r\n\r\n"
        "data: {\"text\":\"orphan\"}\n\n"
        ": comment\nevent:   do_progress  \ndata: {\"phase\":\"running\",\"name\":\"a\\u001b[2Jb\"}\n\n"
        "event: closed\ndata: {\"exitCode\":4}\n\n";
    // Cut at every byte: a character split between pieces arrives whole.
    for (char c : body) {
        // The view covers a single byte, so the reader must keep its own copy of an unfinished
        // line between calls.
        auto fed = run.reader.feed(std::string_view(&c, 1));
        ASSERT_TRUE(fed);
        if (*fed) run.status = **fed;
    }
    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(run.out.text, "\xE4\xB8\x96\n■ script exited (code=4)\n");
    EXPECT_EQ(run.err.text, "Running a\x1b[2Jb...\n");  // not a terminal: the bytes stay exact

    // The same name is shown on a sink that counts as a terminal: there the ESC byte is replaced
    // by U+FFFD, written as EF BF BD. The event is passed in directly, as framing plays no part
    // here.
    term::StringSink out, err(true);
    DoEventReader on_terminal(out, err);
    on_terminal.event("do_progress", R"({"phase":"running","name":"a\u001b[2Jb"})");
    EXPECT_EQ(err.text, "Running a\xEF\xBF\xBD[2Jb...\n");
}

// A daemon whose intent endpoint gives one scripted reply, and keeps the requests it saw.
struct IntentDaemon : test_support::FakeDaemon {
    // The handlers copy the status, type and body but only the pointer to the list, so the list
    // must outlive the daemon.
    IntentDaemon(int status, std::string content_type, std::string body, std::vector<std::string>* seen)
        : test_support::FakeDaemon([=](http::Router& r) {
              r.post("/api/do", [=](http::Request& req) -> boost::asio::awaitable<http::Response> {
                  auto sent = co_await req.read_body(1 << 20);
                  // The Accept header and the body are joined into one string, so a single
                  // comparison covers both; "?" marks a body that could not be read and cannot
                  // match.
                  seen->push_back(std::string(req.header("accept").value_or("")) + " " + (sent ? *sent : "?"));
                  http::Response res;
                  res.status = status;
                  // An empty type leaves the header unset, which makes the case of a reply without
                  // a Content-Type.
                  if (!content_type.empty()) res.set_header("Content-Type", content_type);
                  res.body = body;
                  co_return res;
              });
          }) {}
};

using StreamDoRun = EnglishTexts;

// The JSON replies give a routing report although the request is no dry run, so the reply alone
// decides. For 599 the body is empty and only the status text is left, after a leading space.
TEST_F(StreamDoRun, ReplyKindByStatusAndContentType) {
    const std::string stream =
        "event: text_delta\ndata: {\"text\":\"b ran\"}\n\nevent: closed\ndata: {\"exitCode\":3}\n\n";
    const struct {
        int status;
        std::string type, body;
        std::string result, out;  // result: the exit status, or the error text
    } cases[] = {
        {200, "application/json", R"({"tier":"miss","score":0})", "0",
         "[dry-run] No matching script (best score: 0.00)\n"},
        {200, "application/json; charset=utf-8", "not json", "0", "[dry-run] No matching script (best score: 0.00)\n"},
        {200, "text/event-stream", stream, "3", "b ran\n■ script exited (code=3)\n"},
        {200, "", stream, "3", "b ran\n■ script exited (code=3)\n"},
        {200, "text/event-stream", "event: started\ndata: {}\n\n", "0", ""},  // ended without closing
        {401, "application/json", R"({"message":"Not logged in.","error":"x"})", "Not logged in. (401 Unauthorized)",
         ""},
        {404, "application/json", R"({"error":"not found"})", "not found (404 Not Found)", ""},
        {500, "text/plain", "  down \n", "down (500 Internal Server Error)", ""},
        {599, "", "", " (599 <unknown status code>)", ""},
    };
    for (const auto& c : cases) {
        // Declared before the daemon, so it is destroyed after it and the handler's pointer stays
        // valid.
        std::vector<std::string> seen;
        IntentDaemon d(c.status, c.type, c.body, &seen);
        term::StringSink out, err;
        DoRunRequest req{.intent = "tidy files", .name = "n", .model = std::nullopt, .app_id = "12"};
        auto r = test_support::run_task(stream_do_run(d.port(), req, out, err));
        EXPECT_EQ(r ? std::to_string(*r) : r.error().message(), c.result) << c.body;
        EXPECT_EQ(out.text, c.out) << c.body;
        // One call must send exactly one request; the check stops the test here because seen[0] is
        // read next.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(
            seen[0],
            R"(text/event-stream {"appId":"12","dryRun":false,"input":"tidy files","name":"n","noCreate":false})");
    }
}

}  // namespace
}  // namespace tavik::dispatch
