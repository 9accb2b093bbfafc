/*
 * Runs small records, a tagged union and a query record through the table-driven codecs and
 * compares members, exact error text or written JSON. Each describing function follows its type in
 * the same namespace, where the codecs find it by argument-dependent lookup. Field order in those
 * tables matters to the expectations, since it fixes array-form positions and write order.
 * Expected errors include columns counted in the input literal, so changing a literal, even by a
 * space, can shift them. The tests share these types and the error-text helper but no mutable
 * state.
 */
#include "tavik/json/record.hpp"

#include <gtest/gtest.h>

namespace tavik::json {
namespace {

struct Inner {
    std::string content;
    // An absent value here is left out on writing because the table passes Absent::Skip; compare
    // Body::extra, which is written as null.
    std::optional<std::int64_t> n;
};
constexpr auto json_record(tag<Inner>) {
    return record<Inner>("Inner", required<&Inner::content>("content"), optional<&Inner::n>("n", Absent::Skip));
}

struct Body {
    std::string token;
    std::vector<Inner> messages;
    // The optional field reader handles null before the Value codec runs, so a JSON null leaves
    // this disengaged instead of holding a null Value.
    std::optional<Value> extra;
    bool flag = false;
    // The non-zero initial value tells the two zero_when_null paths apart: a missing key keeps 7,
    // while an explicit null assigns a value-initialised 0.
    std::uint32_t count = 7;
};
constexpr auto json_record(tag<Body>) {
    // Only the first field is required, so the array form may stop after one element. Putting
    // messages second is what makes a bad second element report the path [1].
    return record<Body>("Body", required<&Body::token>("token"), defaulted<&Body::messages>("messages"),
                        optional_defaulted<&Body::extra>("extra"), defaulted<&Body::flag>("flag"),
                        zero_when_null<&Body::count>("count"));
}

struct Envelope {
    std::optional<Value> data;
    bool success = false;
};
constexpr auto json_record(tag<Envelope>) {
    // The first field is optional without a default: an object may omit it, but the array form
    // must still supply it, if only as null.
    return record<Envelope>("Envelope", optional<&Envelope::data>("data"), defaulted<&Envelope::success>("success"));
}

struct Pong {
    std::int64_t ts = 0;
    std::optional<std::string> note;
};
constexpr auto json_record(tag<Pong>) {
    // The qualified name serves error wording only; the tag string that selects this alternative
    // comes from json_union.
    return struct_variant<Pong>("Msg::Pong", required<&Pong::ts>("ts"), optional<&Pong::note>("note"));
}
struct Relay {
    std::string to;
};
constexpr auto json_record(tag<Relay>) { return struct_variant<Relay>("Msg::Relay", required<&Relay::to>("to")); }
using Msg = std::variant<Pong, Relay>;
// Names pair with variant alternatives by position, PONG with index 0 and RELAY with index 1.
// Reordering one list without the other would still compile but read and write the wrong type.
constexpr auto json_union(tag<Msg>) { return tagged_union<Msg>("Msg", "type", "PONG", "RELAY"); }

struct Frame {
    Msg msg;
    std::string id;
};
constexpr auto json_record(tag<Frame>) {
    return record<Frame>("Frame", required<&Frame::msg>("msg"), required<&Frame::id>("id"));
}

struct Query {
    std::optional<std::string> id;
    std::optional<std::uint32_t> page;
    std::optional<bool> free;
    std::int64_t size = 0;
};
constexpr auto json_record(tag<Query>) {
    return record<Query>("Query", optional<&Query::id>("id"), optional<&Query::page>("page"),
                         optional<&Query::free>("free"), required<&Query::size>("size"));
}

template <class T>
std::string body_error(std::string_view text) {
    auto r = read_detailed<T>(text, true);
    return r ? std::string("<ok>") : r.error().text();
}

// Returns a marker on success so that passing and failing inputs can both be checked with one
// string comparison. It goes through read, which does not track paths, so the expected strings
// carry no path prefix.
template <class T>
std::string text_error(std::string_view text) {
    auto r = read<T>(text);
    return r ? std::string("<ok>") : r.error().message();
}

TEST(JsonRecord, PresenceKinds) {
    // The unlisted key zzz holds nested containers to show that an unknown member is skipped
    // whole, whatever its depth within the limit.
    auto b = read<Body>(R"({"token":"t","extra":null,"count":null,"zzz":[[{"deep":1}]]})").value();
    EXPECT_EQ(b.token, "t");
    EXPECT_FALSE(b.extra);
    EXPECT_EQ(b.count, 0u);
    EXPECT_FALSE(b.flag);
    EXPECT_EQ(read<Body>(R"({"token":"t"})").value().count, 7u);
    EXPECT_EQ(read<Body>(R"(["t"])").value().count, 7u);
    EXPECT_TRUE(read<Body>(R"({"token":"t","extra":0})").value().extra->is_number());

    auto e = read<Envelope>("{}").value();
    EXPECT_FALSE(e.data);
    EXPECT_FALSE(e.success);
    // Optional is not among the presences with a default, so the array form cannot cut data off.
    // Below, [null] passes because data is given and success may be missing.
    EXPECT_EQ(text_error<Envelope>("[]"),
              "invalid length 0, expected struct Envelope with 2 elements at line 1 column 2");
    EXPECT_EQ(text_error<Envelope>(R"({"success":null})"),
              "invalid type: null, expected a boolean at line 1 column 15");
    EXPECT_TRUE(read<Envelope>("[null]"));
    EXPECT_EQ(text_error<Envelope>(R"({"data":null,"data":1})"), "duplicate field `data` at line 1 column 19");
}

TEST(JsonRecord, RequestBodyPaths) {
    struct Case {
        const char* text;
        const char* error;
        // Checked apart from the text: input that ends early is Eof, malformed JSON is Syntax, and
        // well-formed JSON that does not fit the record is Data.
        ErrorKind kind;
    } cases[] = {
        {R"({"token":null})", "token: invalid type: null, expected a string at line 1 column 13", ErrorKind::Data},
        {R"({"token":5})", "token: invalid type: integer `5`, expected a string at line 1 column 10", ErrorKind::Data},
        {"{}", "missing field `token` at line 1 column 2", ErrorKind::Data},
        {R"({"token":"a","messages":[{"content":"x"},{"content":"y"},{"content":1}]})",
         "messages[2].content: invalid type: integer `1`, expected a string at line 1 column 69", ErrorKind::Data},
        {R"({"token":"a","messages":[{}]})", "messages[0]: missing field `content` at line 1 column 27",
         ErrorKind::Data},
        {R"({"token":"a","extra":{"k":[1,}]})", "extra.k[1]: expected value at line 1 column 30", ErrorKind::Syntax},
        {R"({"token":"a","other":[1,}]})", "other: expected value at line 1 column 25", ErrorKind::Syntax},
        {R"(["a", 5])", "[1]: invalid type: integer `5`, expected a sequence at line 1 column 7", ErrorKind::Data},
        {R"({"token":"a"} 1)", "trailing characters at line 1 column 15", ErrorKind::Syntax},
        {R"({"token":"a")", "EOF while parsing an object at line 1 column 12", ErrorKind::Eof},
        // Syntax errors between members or elements lie in no value: no path.
        {R"({"token" "a"})", "expected `:` at line 1 column 10", ErrorKind::Syntax},
        {R"({"token")", "EOF while parsing an object at line 1 column 8", ErrorKind::Eof},
        {"[", "EOF while parsing a list at line 1 column 1", ErrorKind::Eof},
        {R"(["a" []])", "expected `,` or `]` at line 1 column 6", ErrorKind::Syntax},
        {R"({"zzz" 1})", "expected `:` at line 1 column 8", ErrorKind::Syntax},
        {R"({"token":"a" "messages":[]})", "expected `,` or `}` at line 1 column 14", ErrorKind::Syntax},
        // ... but inside a member's value they carry the member's path.
        {R"({"token":"a","messages":[{"content":"x"} {}]})", "messages: expected `,` or `]` at line 1 column 42",
         ErrorKind::Syntax},
        {R"({"token":"a","messages":[{"content" "x"}]})", "messages[0]: expected `:` at line 1 column 37",
         ErrorKind::Syntax},
        {R"({"token":)", "token: EOF while parsing a value at line 1 column 9", ErrorKind::Eof},
        {R"({"token":"a","count":-1})", "count: invalid value: integer `-1`, expected u32 at line 1 column 23",
         ErrorKind::Data},
    };
    for (const auto& c : cases) {
        auto r = read_detailed<Body>(c.text, true);
        // Stops before error() is called on a result that holds a value, which would be undefined
        // behaviour.
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text(), c.error) << c.text;
        EXPECT_EQ(r.error().kind, c.kind) << c.text;
    }
    // Without path tracking (replies, files) the same failure has no path.
    EXPECT_EQ(text_error<Body>(R"({"token":null})"), "invalid type: null, expected a string at line 1 column 13");
}

TEST(JsonRecord, NestingLimitCountsSkippedMembers) {
    // Needs levels of at least 2; with 1 the member x would have no value at all.
    auto wrap = [](int levels) {
        // The outer object is level 1; the skipped member adds levels - 1.
        return "{\"token\":\"t\",\"x\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    EXPECT_EQ(text_error<Body>(wrap(127)), "<ok>");
    // The text before the brackets takes 17 columns, so the 127th bracket, which opens level 128,
    // stands at column 144. The member is unlisted, so this also shows that skipping counts depth
    // as reading does.
    EXPECT_EQ(text_error<Body>(wrap(128)), "recursion limit exceeded at line 1 column 144");
}

TEST(JsonRecord, TaggedUnions) {
    // The tag comes after ts, so it has to be found by scanning the whole object before the
    // alternative's fields can be read.
    auto f = read<Frame>(R"({"id":"1","msg":{"ts":5,"type":"PONG"}})").value();
    ASSERT_EQ(f.msg.index(), 0u);
    EXPECT_EQ(std::get<Pong>(f.msg).ts, 5);
    // In array form the tag is element 0 and is skipped, so the fields start at the next element.
    auto arr = read<Msg>(R"(["RELAY","x"])").value();
    EXPECT_EQ(std::get<Relay>(arr).to, "x");
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"ts":5})", "missing field `type` at line 1 column 8"},
        {R"({"type":"PONG","type":"PONG"})", "duplicate field `type` at line 1 column 21"},
        {R"({"type":"pong"})", "unknown variant `pong`, expected `PONG` or `RELAY` at line 1 column 14"},
        {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        {R"("PONG")", "invalid type: string \"PONG\", expected internally tagged enum Msg at line 1 column 6"},
        {R"({"type":"PONG"})", "missing field `ts`"},
        {R"({"type":"PONG","ts":"5"})", "invalid type: string \"5\", expected i64"},
        {R"([])", "missing field `type` at line 1 column 2"},
        {R"(["RELAY"])", "invalid length 0, expected struct variant Msg::Relay with 1 element"},
        {R"(["RELAY","a","b"])", "invalid length 2, expected 1 element in sequence"},
    };
    // Once the tag is known, fields are read by a separate content reader, which is why later
    // failures at top level carry no position. Lengths there leave out the tag: RELAY followed by
    // two elements is reported as length 2.
    for (const auto& c : cases) EXPECT_EQ(text_error<Msg>(c.text), c.error) << c.text;
    // Inside a record, a variant's failure takes the position where the record stops reading.
    EXPECT_EQ(text_error<Frame>(R"({"msg":{"type":"RELAY"} ,"id":"1"})"), "missing field `to` at line 1 column 24");
    // Output follows the tables, not the input: msg precedes id and the tag comes first, although
    // the text read above had both the other way round.
    EXPECT_EQ(write(f), R"({"msg":{"type":"PONG","ts":5,"note":null},"id":"1"})");
}

TEST(JsonRecord, NothingAndFromValue) {
    EXPECT_TRUE(read<Nothing>("[]"));
    EXPECT_TRUE(read<Nothing>(R"({"a":[1,2],"b":{}})"));
    EXPECT_EQ(text_error<Nothing>("[1]"), "trailing characters at line 1 column 2");
    EXPECT_EQ(text_error<Nothing>("null"), "invalid type: null, expected struct Nothing at line 1 column 4");

    // from_value writes the value back to compact text and reads that with a Value source, so
    // errors such as the one below give no line or column.
    auto v = from_value<Body>(parse_value(R"({"token":"t","messages":[{"content":"c","n":-3}]})").value());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->messages[0].n, -3);
    auto bad = from_value<Body>(parse_value(R"({"token":1})").value());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid type: integer `1`, expected a string");
}

TEST(JsonRecord, WritesDeclarationOrder) {
    Body b;
    b.token = "t";
    b.messages = {{"x", std::nullopt}, {"y", 4}};
    EXPECT_EQ(
        write(b),
        R"({"token":"t","messages":[{"content":"x"},{"content":"y","n":4}],"extra":null,"flag":false,"count":7})");
    // A JSON value keeps its keys in ascending byte order, so count comes first here although it
    // is declared last.
    EXPECT_EQ(
        write_compact(to_value(b)),
        R"({"count":7,"extra":null,"flag":false,"messages":[{"content":"x"},{"content":"y","n":4}],"token":"t"})");
    // Body has no equality operator, so the round trip is compared through its written text.
    auto back = read<Body>(write(b)).value();
    EXPECT_EQ(write(back), write(b));
}

TEST(JsonRecord, QueryStrings) {
    struct Case {
        const char* query;
        const char* error;
    } cases[] = {
        {"size=1", "<ok>"},
        {"size=", "size: cannot parse integer from empty string"},
        {"size=1x", "size: invalid digit found in string"},
        {"size=99999999999999999999", "size: number too large to fit in target type"},
        {"size=-99999999999999999999", "size: number too small to fit in target type"},
        {"size=1&page=-1", "page: invalid digit found in string"},
        {"size=1&free=1", "free: provided string was not `true` or `false`"},
        {"size=1&size=2", "duplicate field `size`"},
        {"x=1&y", "missing field `size`"},
        {"", "missing field `size`"},
    };
    for (const auto& c : cases) {
        auto r = read_query<Query>(c.query);
        EXPECT_EQ(r ? std::string("<ok>") : r.error().text(), c.error) << c.query;
    }
    // %2B decodes to a plus sign, which both the signed and the unsigned parser accept before
    // digits. The empty pair between the ampersands is ignored, and so is ID, because keys match
    // case-sensitively.
    auto q = read_query<Query>("id=&size=%2B5&&free=true&ID=7&page=%2B3").value();
    EXPECT_EQ(q.id, "");
    EXPECT_EQ(q.size, 5);
    EXPECT_EQ(q.free, true);
    EXPECT_EQ(q.page, 3u);
    // Both a plus sign and %20 become a space, while the malformed escape %ZZ is kept literally
    // instead of failing the read.
    EXPECT_EQ(read_query<Query>("size=0&id=a+b%20c%ZZ").value().id, "a b c%ZZ");
}

}  // namespace
}  // namespace tavik::json
