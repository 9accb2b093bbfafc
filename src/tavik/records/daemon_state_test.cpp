/*
 * Pins what the daemon's state files may contain and the exact text written for them. Accepted
 * input is compared as whole records, refused input by its full message with line and column, so a
 * change in the shared JSON reader shows up here too. The round trips go record, text, record,
 * text, which holds the member order and white space fixed as well as the values.
 */
#include "tavik/records/daemon_state.hpp"

#include <gtest/gtest.h>

namespace tavik::records {
namespace {

// Folds both outcomes into one string, so a text that is accepted by mistake fails the comparison
// as "<ok>" instead of reading an error that isn't there.
std::string lock_error(std::string_view text) {
    auto r = parse_daemon_lock(text);
    return r ? std::string("<ok>") : r.error().message();
}

TEST(DaemonLock, ReadsObjectAndArrayForms) {
    auto a = parse_daemon_lock(R"({"pid": 4321, "port": 0, "started_at": ""})");
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(*a, (DaemonLock{4321, 0, ""}));
    // Array elements fill the fields in the order json_record lists them: pid 1, port 2,
    // started_at "t".
    auto b = parse_daemon_lock(R"([1, 2, "t"])");
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, (DaemonLock{1, 2, "t"}));
    // An unknown key is skipped with its whole nested value, the known members may come in any
    // order, and a line break after the object is accepted.
    auto c = parse_daemon_lock("{\"version\": {\"deep\": [1, [2]]}, \"started_at\": \"x\", \"port\": 3, \"pid\": 9}\n");
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, (DaemonLock{9, 3, "x"}));
}

// The column tells where reading stopped: a number out of range is reported at its last digit
// (4294967296 fills columns 9 to 18), a missing field at the closing brace, a repeated key at the
// end of its second name. An integer too large for 64 bits is read as floating point, so it fails
// by type and not by range. A fourth array element counts as trailing characters, while a short
// array gives a length error.
TEST(DaemonLock, RefusalTexts) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"{}", "missing field `pid` at line 1 column 2"},
        {"{\n  \"pid\": 1,\n  \"port\": 2\n}", "missing field `started_at` at line 4 column 1"},
        {R"({"pid": 4294967296, "port": 1, "started_at": ""})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 18"},
        {R"({"pid": 1, "port": 70000, "started_at": ""})",
         "invalid value: integer `70000`, expected u16 at line 1 column 24"},
        {R"({"pid": 1.5, "port": 1, "started_at": ""})",
         "invalid type: floating point `1.5`, expected u32 at line 1 column 11"},
        {R"({"pid": 18446744073709551616, "port": 1, "started_at": ""})",
         "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 28"},
        {R"({"pid": -1, "port": 1, "started_at": ""})",
         "invalid value: integer `-1`, expected u32 at line 1 column 10"},
        {R"({"pid": 1, "port": "3000", "started_at": ""})",
         "invalid type: string \"3000\", expected u16 at line 1 column 25"},
        {R"({"pid": 1, "pid": 1, "port": 1, "started_at": ""})", "duplicate field `pid` at line 1 column 16"},
        {R"([1, 2])", "invalid length 2, expected struct DaemonLock with 3 elements at line 1 column 6"},
        {R"([1, 2, "t", 4])", "trailing characters at line 1 column 13"},
        {R"([1, 2, "t",])", "trailing comma at line 1 column 12"},
        {R"({"pid": 1, "port": 2, "started_at": ""},)", "trailing characters at line 1 column 40"},
        {R"({"pid": 1, "port": 2, "started_at": null})", "invalid type: null, expected a string at line 1 column 40"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"5", "invalid type: integer `5`, expected struct DaemonLock at line 1 column 1"},
        {"{\"pid\": 1, \"port\": 2, \"started_at\": \"\"} {}", "trailing characters at line 1 column 41"},
    };
    for (const auto& c : cases) EXPECT_EQ(lock_error(c.text), c.error) << c.text;
}

// The expected text ends at the brace, so a final line break added by the writer would fail here.
TEST(DaemonLock, PrettyTextRoundTrips) {
    DaemonLock lock{4321, 51234, "2024-05-01T10:20:30.123+00:00"};
    std::string text = write_daemon_lock_pretty(lock);
    EXPECT_EQ(text, "{\n  \"pid\": 4321,\n  \"port\": 51234,\n  \"started_at\": \"2024-05-01T10:20:30.123+00:00\"\n}");
    auto back = parse_daemon_lock(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, lock);
    EXPECT_EQ(write_daemon_lock_pretty(*back), text);
}

TEST(UpdateCache, CompactRoundTripAndRange) {
    UpdateCache cache{"0.3.1", 1714557630};
    std::string text = write_update_cache(cache);
    EXPECT_EQ(text, R"({"latest_version":"0.3.1","checked_at":1714557630})");
    auto back = parse_update_cache(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, cache);
    EXPECT_EQ(write_update_cache(*back), text);
    // The field is unsigned, so a minus sign is a range error at the last digit, column 37.
    auto neg = parse_update_cache(R"({"latest_version":"1","checked_at":-5})");
    ASSERT_FALSE(neg);
    EXPECT_EQ(neg.error().message(), "invalid value: integer `-5`, expected u64 at line 1 column 37");
}

// Only app_name may be left out, and a missing name differs from a null one: the first reads as
// "", the second is refused.
TEST(ScriptMeta, DefaultedNameAndRefusals) {
    auto a = parse_script_meta(R"({"currentVersionId":"v1","syncedAt":"t"})");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->app_name, "");
    // Two elements are enough because the defaulted field comes last; with one element synced_at
    // is missing too, and the length error names all 3.
    auto b = parse_script_meta(R"(["v1","t"])");
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, *a);
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"(["v1"])", "invalid length 1, expected struct ScriptMeta with 3 elements at line 1 column 6"},
        {R"({"currentVersionId":null,"syncedAt":"t"})", "invalid type: null, expected a string at line 1 column 24"},
        {R"({"currentVersionId":"v","syncedAt":"t","appName":null})",
         "invalid type: null, expected a string at line 1 column 53"},
        {R"({"currentVersionId":"v","syncedAt":"t"}{"currentVersionId":"v","syncedAt":"t"})",
         "trailing characters at line 1 column 40"},
    };
    for (const auto& c : cases) {
        auto r = parse_script_meta(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
    // Non-ASCII letters are written as they are; only the quotes inside the name are escaped.
    ScriptMeta meta{"v9", "2024-05-01T10:20:30.123Z", "Ünïcode \"app\""};
    std::string text = write_script_meta_pretty(meta);
    EXPECT_EQ(text,
              "{\n  \"currentVersionId\": \"v9\",\n  \"syncedAt\": \"2024-05-01T10:20:30.123Z\",\n"
              "  \"appName\": \"Ünïcode \\\"app\\\"\"\n}");
    auto back = parse_script_meta(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, meta);
    EXPECT_EQ(write_script_meta_pretty(*back), text);
}

}  // namespace
}  // namespace tavik::records
