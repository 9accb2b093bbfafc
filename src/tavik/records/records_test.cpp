/*
 * Checks that app manifests, run context snapshots and agent events are read and written as exact
 * JSON text, error wording and columns included. The manifest tests go from parsing through
 * refusals to writing, reading back and writing again. Record writers keep the declared member
 * order, while anything turned into a JSON value comes out with keys in byte order, so the
 * expected strings depend on the route taken. The last test covers a body record that holds
 * free-form members.
 */
#include <gtest/gtest.h>

#include "tavik/records/app_manifest.hpp"
#include "tavik/records/run_context.hpp"

namespace tavik::records {
namespace {

// Gives "<ok>" on success, so a text that should have been refused shows up as a plain mismatch
// instead of asking a successful result for its error.
template <class T>
std::string error_of(const Result<T>& r) {
    return r ? std::string("<ok>") : r.error().message();
}

TEST(PyAppManifest, DefaultsAndSkippedMembers) {
    // Everything but the two flags is absent here: the name and the lists fall back to empty and
    // the schema to null.
    auto m = parse_pyapp_manifest(R"({"routable":false,"standalone":true})");
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->name, "");
    EXPECT_TRUE(m->standalone);
    EXPECT_TRUE(m->hosts.empty() && m->min_required.empty());
    EXPECT_TRUE(m->input_schema.is_null());

    // scriptId, displayName and version are not manifest members and are skipped rather than
    // refused.
    auto intro = parse_pyapp_manifest(
        R"({"scriptId":"s","displayName":"D","version":"1","name":"n","routable":true,"standalone":false,)"
        R"("hooks":["handle","on_open"],"inputSchema":{"b":1,"a":[2]}})");
    ASSERT_TRUE(intro) << intro.error().message();
    EXPECT_EQ(intro->hooks, (std::vector<std::string>{"handle", "on_open"}));
    EXPECT_EQ(intro->input_schema["a"][0], 2);

    // An array fills the members by position, and those beyond its third element take their
    // defaults.
    auto arr = parse_pyapp_manifest(R"(["n", false, true])");
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->name, "n");

    // The schema is held as plain JSON, so a bare number is accepted as well as an object.
    auto five = parse_pyapp_manifest(R"({"routable":true,"standalone":true,"inputSchema":5})");
    ASSERT_TRUE(five);
    EXPECT_EQ(five->input_schema, 5);
}

TEST(PyAppManifest, Refusals) {
    // Columns mark where reading stopped: a missing field is reported at the closing brace, so
    // {"name":"x"} gives 12, while a duplicate is reported at the end of the second key, before
    // its value. Both short arrays give length 1, since name at position 0 may be absent but
    // routable at position 1 may not.
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"name":"x","standalone":true})", "missing field `routable` at line 1 column 30"},
        {R"({"name":"x"})", "missing field `routable` at line 1 column 12"},
        {R"({"routable":true,"standalone":true,"hosts":null})",
         "invalid type: null, expected a sequence at line 1 column 47"},
        {R"({"routable":true,"standalone":true,"hosts":"a"})",
         "invalid type: string \"a\", expected a sequence at line 1 column 46"},
        {R"({"routable":0,"standalone":true})", "invalid type: integer `0`, expected a boolean at line 1 column 13"},
        {R"(["n"])", "invalid length 1, expected struct PyAppManifest with 10 elements at line 1 column 5"},
        {R"([])", "invalid length 1, expected struct PyAppManifest with 10 elements at line 1 column 2"},
        {R"({"routable":true,"standalone":true,"hooks":[],"hooks":[]})", "duplicate field `hooks` at line 1 column 53"},
        {"{\"routable\":true,\"standalone\":true} {}", "trailing characters at line 1 column 37"},
        {"{\"routable\":true,\"standalone\":true,\"name\":\"\xff\"}", "invalid unicode code point at line 1 column 45"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(parse_pyapp_manifest_bytes(c.text)), c.error) << c.text;
    // A trailing newline passes, unlike the second object in the table.
    EXPECT_TRUE(parse_pyapp_manifest("{\"routable\":true,\"standalone\":true}\n"));
}

TEST(PyAppManifest, PrettyRoundTripAndDeepCopy) {
    PyAppManifest m;
    m.name = "weather";
    m.routable = true;
    m.hosts = {"cli"};
    m.input_schema = json::Value::parse(R"({"type":"object","properties":{"city":{"type":"string"}}})");
    std::string text = write_pyapp_manifest_pretty(m);
    // The 45 bytes are 2 for the brace line, 21 for name, 20 for routable and the 2-space indent
    // of the next member.
    EXPECT_EQ(text.substr(0, 45), "{\n  \"name\": \"weather\",\n  \"routable\": true,\n  ");
    EXPECT_NE(text.find("\"hooks\": [],\n"), std::string::npos);
    EXPECT_NE(text.find("\"minRequired\": []\n}"), std::string::npos);
    auto back = parse_pyapp_manifest_bytes(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
    EXPECT_EQ(write_pyapp_manifest_pretty(*back), text);

    auto copy = std::make_unique<PyAppManifest>(m);
    // The copy must own its schema tree, because its source is destroyed before the comparison.
    PyAppManifest kept = *copy;
    copy.reset();
    EXPECT_EQ(kept, m);
    // As a JSON value the keys come in byte order.
    EXPECT_EQ(json::write_compact(pyapp_manifest_value(PyAppManifest{})),
              R"({"dependencies":[],"hooks":[],"hosts":[],"inputSchema":null,"minRequired":[],"name":"",)"
              R"("permissions":[],"routable":false,"standalone":false,"triggers":[]})");
}

TEST(RunContext, CompactSnapshot) {
    CtxSnapshot empty;
    EXPECT_EQ(write_ctx_snapshot(empty).value(), R"({"user":{"workdir":"","tempdir":"","locale":"","timezone":""},)"
                                                 R"("host":{"kind":"","hasGui":false,"deployment":""},)"
                                                 R"("task":{"runId":"","appId":"","trigger":"","input":null}})");
    CtxSnapshot s;
    s.user.workdir = "C:\\Users\\me";
    s.user.tempdir = "/tmp/délai";
    s.host.has_gui = true;
    // The keys go in as b, a and must come out as a, b, although the snapshot around them keeps
    // its declared order.
    s.task.input = json::Value::parse(R"({"b":1,"a":2})");
    std::string text = write_ctx_snapshot(s).value();
    EXPECT_NE(text.find(R"("workdir":"C:\\Users\\me")"), std::string::npos);
    EXPECT_NE(text.find("\"tempdir\":\"/tmp/délai\""), std::string::npos);
    EXPECT_NE(text.find(R"("input":{"a":2,"b":1})"), std::string::npos);
}

TEST(RunContext, AgentEvents) {
    EXPECT_EQ(json::write_compact(write_agent_event(AgentEvent::text_delta("Hi"))),
              R"({"data":"Hi","event":"text_delta"})");
    EXPECT_EQ(json::write_compact(write_agent_event(AgentEvent::text_delta(""))),
              R"({"data":"","event":"text_delta"})");
    // Relies on Error staying the last enumerator and on the values running from 0 without gaps; a
    // kind added after Error would go untested.
    for (int k = 0; k <= static_cast<int>(AgentEventKind::Error); ++k) {
        auto v = write_agent_event(AgentEvent::of(static_cast<AgentEventKind>(k), nullptr));
        EXPECT_EQ(v.size(), 2u);
        EXPECT_TRUE(v.contains("data") && v.contains("event"));
    }
    EXPECT_EQ(json::write_compact(write_agent_event(AgentEvent::of(AgentEventKind::TaskCompleted, nullptr))),
              R"({"data":null,"event":"task_completed"})");
}

}  // namespace
}  // namespace tavik::records

#include "tavik/records/create_body.hpp"

namespace tavik::records {
namespace {

TEST(CreateBody, HoldsEveryMemberAndRefusesOtherKinds) {
    auto b = json::read<CreateBody>(R"({"name":"x","any":[1,{"z":null}]})");
    ASSERT_TRUE(b);
    EXPECT_EQ(json::write(*b), R"({"any":[1,{"z":null}],"name":"x"})");
    // An array is refused before any of it is consumed, hence column 0.
    auto arr = json::read_detailed<CreateBody>("[]", true);
    ASSERT_FALSE(arr);
    EXPECT_EQ(arr.error().text(), "invalid type: sequence, expected struct CreateBody at line 1 column 0");
}

}  // namespace
}  // namespace tavik::records
