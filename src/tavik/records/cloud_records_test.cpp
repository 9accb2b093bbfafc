/*
 * Pins down how the cloud records are read and written, comparing either the resulting value or
 * the exact failure text, position included. error_of and outcome turn a read into one string, so
 * accepted and refused bodies can share a table. The expected texts name record types, element
 * counts and columns, so renaming a record or adding an entry to its list calls for changes here.
 * The tests share no state and do not depend on their order.
 */
#include <gtest/gtest.h>

#include "tavik/records/cloud_app_detail.hpp"
#include "tavik/records/cloud_chat.hpp"
#include "tavik/records/cloud_envelope.hpp"
#include "tavik/records/cloud_files.hpp"
#include "tavik/records/cloud_models.hpp"

namespace tavik::records {
namespace {

// Gives <ok> when the read succeeds, so a body that is accepted against expectation shows up as a
// plain text mismatch.
template <class T>
std::string error_of(std::string_view text) {
    auto r = json::read<T>(text);
    return r ? std::string("<ok>") : r.error().message();
}

// Reads `text` as Resp<T> and applies into_data: the data's compact JSON, or the failure text.
template <class T>
std::string outcome(std::string_view text) {
    auto r = json::read<Resp<T>>(text);
    // The prefix separates a body that could not be read from one that was read but reports a
    // failure.
    if (!r) return "read: " + r.error().message();
    // into_data takes an rvalue and moves the data out, so r's data is not to be used after this
    // line.
    auto d = into_data(std::move(*r));
    if (!d) return d.error().message();
    return json::write(*d);
}

// Shows the order of the checks: the whole body is read first, then success is tested, then data.
// So errorCode 500 is a type error even though success is false, data beside a false success is
// ignored, and an errorCode beside a true one has no effect.
TEST(Resp, IntoDataRule) {
    // For a bad value or a repeated key the column is where that token ends: in
    // {"success":true,"success":true} the first pair and its comma take 16 characters, and the
    // second key ends at 25. A missing field is noticed only at the closing brace, hence column 10
    // for {"data":1}.
    struct Case {
        const char* body;
        const char* result;
    } cases[] = {
        {R"({"success":true})", "Empty data field"},
        {R"({"success":true,"data":null})", "Empty data field"},
        {R"({"success":false,"errorCode":"E1"})", R"(seed API error: code=Some("E1") msg=None)"},
        {R"({"success":false})", "seed API error: code=None msg=None"},
        {R"({"success":false,"data":{"a":1},"errorCode":"x\"y","errorMessage":"l\n"})",
         R"(seed API error: code=Some("x\"y") msg=Some("l\n"))"},
        {R"({"success":true,"data":{"b":2,"a":1},"errorCode":"E"})", R"({"a":1,"b":2})"},
        {R"({"Success":true,"data":1})", "read: missing field `success` at line 1 column 25"},
        {R"({"data":1})", "read: missing field `success` at line 1 column 10"},
        {R"({"success":true,"success":true})", "read: duplicate field `success` at line 1 column 25"},
        {R"({"success":false,"errorCode":500})",
         "read: invalid type: integer `500`, expected a string at line 1 column 32"},
        {R"({"success":true,"timestamp":1.0,"data":1})",
         "read: invalid type: floating point `1.0`, expected i64 at line 1 column 31"},
        {R"({"success":true,"timestamp":-5,"data":[1],"x":{"y":[null]}})", "[1]"},
        {"", "read: EOF while parsing a value at line 1 column 0"},
        {"\"x\"", "read: invalid type: string \"x\", expected struct Resp at line 1 column 3"},
        {"<html>", "read: expected value at line 1 column 1"},
        {"{\"success\":true,\"data\":1}\n ", "1"},
        {R"({"success":true,"data":1} 2)", "read: trailing characters at line 1 column 27"},
        // The array form has no defaults: all six members, null for an absent one.
        {"[]", "read: invalid length 0, expected struct Resp with 6 elements at line 1 column 2"},
        {"[null,true,null,[1]]", "read: invalid length 4, expected struct Resp with 6 elements at line 1 column 20"},
        {"[null,true,null,[1],null,null]", "[1]"},
    };
    // The body is added to the output because all rows fail on this same line.
    for (const auto& c : cases) EXPECT_EQ(outcome<json::Value>(c.body), c.result) << c.body;
}

// Nothing accepts an object or an array and writes back as {}, whatever the object held. A boolean
// is refused, and a null is already taken as absent data by the envelope, so it ends in the empty
// data failure.
TEST(Resp, NothingData) {
    EXPECT_EQ(outcome<json::Nothing>(R"({"success":true,"data":{"any":[1]}})"), "{}");
    EXPECT_EQ(outcome<json::Nothing>(R"({"success":true,"data":[]})"), "{}");
    EXPECT_EQ(outcome<json::Nothing>(R"({"success":true,"data":true})"),
              "read: invalid type: boolean `true`, expected struct Nothing at line 1 column 27");
    EXPECT_EQ(outcome<json::Nothing>(R"({"success":true,"data":null})"), "Empty data field");
}

TEST(Resp, UnwrapDataField) {
    // A null data still counts as a data member, so null is returned and not the whole object.
    EXPECT_EQ(unwrap_data_field(json::Value::parse(R"({"data":null,"x":1})")), json::Value());
    EXPECT_EQ(unwrap_data_field(json::Value::parse("[1]")), json::Value::parse("[1]"));
    EXPECT_EQ(unwrap_data_field(json::Value::parse(R"({"x":1})")), json::Value::parse(R"({"x":1})"));
}

// Contrasts the two page types: Page has unsigned counts and requires content, while SpringPage
// has signed 64-bit counts and a default for every member.
TEST(Pages, CountsAndForms) {
    using P = Page<ModelInfo>;
    using S = SpringPage<FolderReference>;
    // 4294967296 is one more than a u32 holds; SpringPage accepts the same size below.
    EXPECT_EQ(error_of<P>(R"({"content":[],"size":4294967296})"),
              "invalid value: integer `4294967296`, expected u32 at line 1 column 31");
    EXPECT_EQ(error_of<P>(R"({"content":[],"totalPages":-1})"),
              "invalid value: integer `-1`, expected u64 at line 1 column 29");
    EXPECT_EQ(error_of<P>(R"({"size":1})"), "missing field `content` at line 1 column 10");
    EXPECT_EQ(error_of<P>("[]"), "invalid length 0, expected struct Page with 7 elements at line 1 column 2");
    auto s = json::read<S>(R"({"size":4294967296,"totalPages":-1})");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->size, 4294967296);
    EXPECT_EQ(s->total_pages, -1);
    EXPECT_TRUE(json::read<S>("{}"));
    // Page refuses this same empty array, for want of content.
    EXPECT_TRUE(json::read<S>("[]"));
    // The second position is totalElements, and the five positions after it may be left off.
    auto p = json::read<P>(R"([[{"model":"m","name":"n"}], 12])");
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->content.size(), 1u);
    EXPECT_EQ(p->total_elements, 12u);
    EXPECT_FALSE(p->last);
}

TEST(ModelRecords, ReadAndWrite) {
    // free may be missing but not null, since its default covers absence only.
    EXPECT_EQ(error_of<ModelInfo>(R"({"model":"m","free":null,"name":""})"),
              "invalid type: null, expected a boolean at line 1 column 24");
    EXPECT_EQ(error_of<ModelInfo>(R"(["m"])"),
              "invalid length 1, expected struct ModelInfo with 5 elements at line 1 column 5");
    // An empty name is enough: required asks for presence, not for content.
    auto m = json::read<ModelInfo>(R"(["m",""])");
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (ModelInfo{"m", "", false, {}, {}}));

    ModelListQuery q;
    q.model = "a b";
    q.free = false;
    q.page = 2;
    q.size = 50;
    EXPECT_EQ(q.serialize(), R"({"model":"a b","free":false,"page":2,"size":50})");
    // The default page and size are always part of the text, so a default query and one that sets
    // 1 and 30 itself serialize alike.
    EXPECT_EQ(ModelListQuery{}.serialize(), R"({"page":1,"size":30})");
    auto pairs = q.query_pairs();
    // The pairs are model, free, page and size; the two unset modalities are skipped, which leaves
    // free at index 1.
    ASSERT_EQ(pairs.size(), 4u);
    EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"free", "false"}));
}

TEST(FolderReference, Forms) {
    using F = FolderReference;
    // The length named is the place where filling stopped, not the element count: [1] has one
    // element, pinned takes its default as the second, and type is then lacking, hence 2.
    EXPECT_EQ(error_of<F>("[1]"),
              "invalid length 2, expected struct FolderReference with 9 elements at line 1 column 3");
    EXPECT_EQ(error_of<F>(R"({"type":"CHAT"})"), "missing field `id` at line 1 column 15");
    // Type is an unknown key because case matters, so type itself counts as missing.
    EXPECT_EQ(error_of<F>(R"({"id":1,"Type":"CHAT"})"), "missing field `type` at line 1 column 22");
    EXPECT_EQ(error_of<F>(R"({"id":1,"type":"X","pinned":null})"),
              "invalid type: null, expected a boolean at line 1 column 32");
    // Two nulls are still a repeat, so the check goes by the keys seen and not by whether the
    // member already holds a value.
    EXPECT_EQ(error_of<F>(R"({"id":1,"type":"F","folder":null,"folder":null})"),
              "duplicate field `folder` at line 1 column 41");
    EXPECT_EQ(error_of<F>(R"([1,"CHAT"])"), "invalid type: string \"CHAT\", expected a boolean at line 1 column 9");
    auto f = json::read<F>(R"([1,true,"CHAT"])");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->pinned);
    EXPECT_FALSE(f->folder);
    // Free-form members take what comes: the inner repeated key is allowed and its last value
    // wins, app is a bare text, and null leaves memory absent.
    auto g = json::read<F>(R"({"id":1,"type":"CHAT","chat":{"a":1,"a":2},"app":"x","memory":null})");
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ((*g->chat)["a"], 2);
    EXPECT_EQ(*g->app, "x");
    EXPECT_FALSE(g->memory);
}

TEST(FileServiceRecords, ReaderTable) {
    EXPECT_EQ(error_of<UploadTokenResponse>(R"({"data":null})"),
              "invalid type: null, expected struct UploadTokenData at line 1 column 12");
    EXPECT_EQ(error_of<UploadTokenResponse>(R"({"bucket":"b"})"), "missing field `data` at line 1 column 14");
    // The empty data object passes, since each of its members has a fallback; only the negative
    // size fails.
    EXPECT_EQ(error_of<UploadTokenResponse>(R"({"data":{},"uploadedSize":-1})"),
              "invalid value: integer `-1`, expected u64 at line 1 column 28");
    // Through zero_when_null both the null and the missing portId give 0; a member that is merely
    // defaulted would refuse the null.
    auto d = json::read<UploadTokenData>(R"({"userFileId":null})");
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, (UploadTokenData{0, 0, std::nullopt}));
    EXPECT_EQ(error_of<OssCredentials>("{}"), "missing field `accessKeyId` at line 1 column 2");
    // data has no default in the array form, so it must be given at least as null, while the two
    // texts after it may be left off.
    EXPECT_EQ(error_of<LorvaResp<json::Value>>("[true]"),
              "invalid length 1, expected struct LorvaResp with 4 elements at line 1 column 6");
    auto lr = json::read<LorvaResp<json::Value>>("[true,null]");
    ASSERT_TRUE(lr);
    EXPECT_TRUE(lr->success);
    EXPECT_FALSE(lr->data);
    EXPECT_EQ(error_of<LorvaResp<json::Value>>(R"({"errorCode":500})"),
              "invalid type: integer `500`, expected a string at line 1 column 16");
    // One above the largest i64, 9223372036854775807; it is refused, not wrapped to a negative
    // number.
    EXPECT_EQ(error_of<LorvaValue<std::int64_t>>(R"({"value":9223372036854775808})"),
              "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 28");
    EXPECT_EQ(error_of<LorvaValue<std::string>>("[]"),
              "invalid length 0, expected struct LorvaValue with 1 element at line 1 column 2");
    // A text holding digits is not converted to a number.
    EXPECT_EQ(error_of<FolderBrief>(R"({"id":"12","name":"n"})"),
              "invalid type: string \"12\", expected i64 at line 1 column 10");
    EXPECT_TRUE(json::read<ChatMessageFileUrl>("[]"));
}

TEST(ChatRecords, ReaderTable) {
    EXPECT_EQ(error_of<ChatMessageStatusVo>("[9]"),
              "invalid length 1, expected struct ChatMessageStatusVo with 6 elements at line 1 column 3");
    EXPECT_EQ(error_of<ChatMessageItemVo>("[5]"),
              "invalid length 2, expected struct ChatMessageItemVo with 18 elements at line 1 column 3");
    EXPECT_EQ(error_of<ChatMessageItemVo>(R"([5,0,"r"])"),
              "invalid length 7, expected struct ChatMessageItemVo with 18 elements at line 1 column 9");
    EXPECT_EQ(error_of<ChatMessageNodeVo>("[1,2,3,4]"),
              "invalid length 5, expected struct ChatMessageNodeVo with 8 elements at line 1 column 9");
    // The three required members are all given, so the range of creditCount is the only thing left
    // to fail.
    EXPECT_EQ(error_of<ChatMessageItemVo>(R"({"id":1,"role":"r","status":"s","creditCount":4294967296})"),
              "invalid value: integer `4294967296`, expected u32 at line 1 column 56");
    EXPECT_EQ(error_of<ChatBranchName>(R"({"id":1,"name":"n"})"), "missing field `chatId` at line 1 column 19");
    EXPECT_EQ(error_of<ChatBranchDetailVo>("[]"),
              "invalid length 0, expected struct ChatBranchDetailVo with 24 elements at line 1 column 2");
    // chatid differs from chatId in case and is ignored, which leaves chat_id absent without
    // failing the read.
    auto b = json::read<ChatBranchDetailVo>(R"({"id":7,"temperature":1,"models":null,"chatid":3})");
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(*b->temperature, 1.0);
    EXPECT_FALSE(b->chat_id);
    EXPECT_EQ(error_of<ChatToolInfo>(R"({"tool":"t","name":"n","type":null})"),
              "invalid type: null, expected a string at line 1 column 34");
    EXPECT_EQ(error_of<ChatStreamActiveVo>(R"({"requestId":"r"})"), "missing field `active` at line 1 column 17");
}

// Writes twice onto the same body: parameters with nothing set must leave temperature 9 alone,
// then set ones must replace it.
TEST(ChatParams, WriteBody) {
    json::Value body = json::Value::object();
    body["temperature"] = 9;
    ChatParams none;
    none.write_body(body);
    EXPECT_EQ(json::write(body), R"({"temperature":9})");

    ChatParams p;
    p.tools = {"web.search", "file.read"};
    p.temperature = 0.7f;
    p.nucleus_sampling = 1.0f;
    p.presence_penalty = std::numeric_limits<float>::quiet_NaN();
    // Zero here, and the empty text and false below, are values once set, so all three must appear
    // in the output.
    p.maximum_token_count = 0;
    // The largest u32, which must come out unsigned and not as -1.
    p.message_window_size = 4294967295u;
    p.reasoning_effort = "";
    p.video_generate_audio = false;
    p.write_body(body);
    // Keys come out sorted, not in the order of the members, and the NaN penalty is written as
    // null instead of being dropped.
    EXPECT_EQ(json::write(body),
              R"({"maximumTokenCount":0,"messageWindowSize":4294967295,"nucleusSampling":1.0,"presencePenalty":null,)"
              R"("reasoningEffort":"","temperature":0.699999988079071,"tools":["web.search","file.read"],)"
              R"("videoGenerateAudio":false})");
}

// The lookups differ in where they search and what ends the search. A currentVersionId of "3" or
// 17 wins in all six. A null one stops all but preflight, which goes on to versionId "5", and an
// empty one gives none everywhere. The number 1.5 is turned to text by the first four and refused
// by the two for new apps.
TEST(CloudAppDetail, EachLookupKeepsItsOrder) {
    const std::optional<std::string> none;
    struct Case {
        const char* app;
        // sync, show, snapshot, preflight, new app, new app (current only)
        std::array<std::optional<std::string>, 6> versions;
    } cases[] = {
        {R"({"versionId":"5","currentVersion":{"id":"6"}})", {"5", "6", none, "5", "5", "6"}},
        {R"({"currentVersionId":"3","versionId":"5","currentVersion":{"id":"6"}})", {"3", "3", "3", "3", "3", "3"}},
        {R"({"currentVersionId":null,"versionId":"5"})", {none, none, none, "5", none, none}},
        {R"({"currentVersionId":"null","versionId":"5"})", {none, none, none, "null", none, none}},
        {R"({"currentVersionId":"","versionId":"5"})", {none, none, none, none, none, none}},
        {R"({"currentVersionId":1.5})", {"1.5", "1.5", "1.5", "1.5", none, none}},
        {R"({"currentVersionId":17})", {"17", "17", "17", "17", "17", "17"}},
        {R"({"currentVersion":{"id":7},"versionId":null})", {none, "7", none, none, none, "7"}},
        {R"({"currentVersion":["id"]})", {none, none, none, none, none, none}},
        {R"(["currentVersionId"])", {none, none, none, none, none, none}},
    };
    // Must keep the order of the versions columns, because one index i walks both.
    const VersionLookup lookups[] = {kSyncVersion,      kShowVersion,   kSnapshotVersion,
                                     kPreflightVersion, kNewAppVersion, kNewAppCurrentVersion};
    for (const auto& c : cases)
        for (std::size_t i = 0; i < std::size(lookups); ++i)
            EXPECT_EQ(app_version_id(json::Value::parse(c.app), lookups[i]), c.versions[i]) << c.app << " lookup " << i;

    // A member of the wrong kind ends the search: with content 1 the second lookup gives nothing
    // although currentVersion holds "v", whereas a missing content does lead on to "v".
    struct ContentCase {
        const char* app;
        std::optional<std::string> current_content, content_or_current_version;
    } contents[] = {
        {R"({"currentContent":"c","currentVersion":{"content":"v"}})", "c", "v"},
        {R"({"content":1,"currentVersion":{"content":"v"}})", none, none},
        {R"({"content":"a","currentContent":2})", none, "a"},
        {R"("currentContent")", none, none},
    };
    // The last row is a bare text that equals a key name; it is no object, so both lookups must
    // give none.
    for (const auto& c : contents) {
        const json::Value app = json::Value::parse(c.app);
        EXPECT_EQ(app_content(app, ContentLookup::CurrentContent), c.current_content) << c.app;
        EXPECT_EQ(app_content(app, ContentLookup::ContentOrCurrentVersion), c.content_or_current_version) << c.app;
    }
}

}  // namespace
}  // namespace tavik::records
