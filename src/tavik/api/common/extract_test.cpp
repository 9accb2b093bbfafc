/*
 * Pins down what request extraction accepts and the exact status and text of its refusals.
 * Requests are built in memory, the body coroutines are driven to their end by run(), and the
 * result is compared with a table or with single expectations. The reply texts include key paths
 * and columns, so a change of wording in the JSON or query reader shows up here as well. The
 * record types come from the real endpoints, which ties these tests to their field names and
 * defaults.
 */
#include "tavik/api/common/extract.hpp"

#include <gtest/gtest.h>

#include "tavik/api/auth_endpoints.hpp"
#include "tavik/api/chat_extras_endpoints.hpp"
#include "tavik/api/chat_stream_endpoints.hpp"
#include "tavik/api/common/shared_queries.hpp"
#include "tavik/api/do_endpoint/do_intent.hpp"
#include "tavik/api/py_app/app_endpoints.hpp"
#include "tavik/api/py_app/run_start.hpp"
#include "tavik/records/cloud_models.hpp"
#include "tavik/records/create_body.hpp"
#include "tavik/test_support/api_request.hpp"

namespace tavik::api {
namespace {

using test_support::make_request;
using test_support::run;

// The refused cases each break one step of the check: no header, no slash, a type other than
// application, a subtype that is not json, an empty subtype, a parameter without '=', or text
// after the media type with no ';' before it.
TEST(ApiExtract, JsonContentTypes) {
    struct Case {
        std::optional<std::string> ct;
        bool json;
    };
    const Case cases[] = {
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"Application/JSON", true},
        {"application/problem+json", true},
        {"application/vnd.api+json;charset=\"utf-8\"", true},
        {std::nullopt, false},
        {"", false},
        {"text/plain", false},
        {"text/json", false},
        {"application/jsonx", false},
        {"application/x-www-form-urlencoded", false},
        {"application/json; charset", false},
        {"application/json garbage", false},
        {"application/", false},
    };
    for (const auto& c : cases) {
        // v stays empty for the nullopt case, so a missing header and an empty one are tested
        // apart. Otherwise it views the string held in cases, which outlives the call.
        std::optional<std::string_view> v;
        if (c.ct) v = *c.ct;
        EXPECT_EQ(is_json_content_type(v), c.json) << (c.ct ? *c.ct : "<none>");
    }
}

struct BodyCase {
    std::string body;
    int status;  // 0: accepted
    std::string text;
};

// Runs each body through json_body<T> with a valid content type, so a refusal can come only from
// reading or parsing the body.
template <class T>
void check_body_cases(const std::vector<BodyCase>& cases) {
    for (const auto& c : cases) {
        http::Request req = make_request("POST", "/x", "application/json", c.body);
        auto got = run(json_body<T>(req));
        if (c.status == 0) {
            // error() may be read only when there is no value, so the message picks it
            // conditionally.
            EXPECT_TRUE(got.has_value()) << c.body << " -> " << (got ? "" : got.error().body);
            continue;
        }
        // A failed ASSERT returns from this helper alone: its remaining cases are skipped, while
        // the calling test goes on.
        ASSERT_FALSE(got.has_value()) << c.body;
        EXPECT_EQ(got.error().status, c.status) << c.body;
        EXPECT_EQ(got.error().body, c.text) << c.body;
        EXPECT_EQ(got.error().header("content-type"), "text/plain; charset=utf-8");
    }
}

const std::string k422 = "Failed to deserialize the JSON body into the target type: ";
const std::string k400 = "Failed to parse the request body as JSON: ";

// A record may also come as an array with its fields by position, so ["a"] passes and [] is one
// element short. Columns count from 1 and point at the last character read: in {"token":null} the
// null fills columns 10 to 13, and a repeated name is reported at its closing quote, column 20.
// Only the trailing text and the empty body are syntax errors with 400.
TEST(ApiExtract, TokenIngestBodies) {
    check_body_cases<TokenIngestReq>({
        {R"({"token":"a"})", 0, ""},
        {R"({"token":""})", 0, ""},
        {R"(["a"])", 0, ""},
        {"{\"token\":\"a\"} \r\n\t", 0, ""},
        {R"({"token":null})", 422, k422 + "token: invalid type: null, expected a string at line 1 column 13"},
        {R"({})", 422, k422 + "missing field `token` at line 1 column 2"},
        {R"({"token":"a"} x)", 400, k400 + "trailing characters at line 1 column 15"},
        {R"({"token":"a","token":"b"})", 422, k422 + "duplicate field `token` at line 1 column 20"},
        {R"("a")", 422, k422 + "invalid type: string \"a\", expected struct TokenIngestReq at line 1 column 3"},
        {R"([])", 422, k422 + "invalid length 0, expected struct TokenIngestReq with 1 element at line 1 column 2"},
        {"", 400, k400 + "EOF while parsing a value at line 1 column 0"},
    });
}

// The key path is put before the message when a field's value is at fault. A missing field or a
// wrong top-level type has no path, so its text starts with the message itself.
TEST(ApiExtract, RecordsWithDefaultsAndNesting) {
    check_body_cases<do_endpoint::DoBody>({
        {R"({"input":"x"})", 0, ""},
        {R"({"input":"x","dryRun":null})", 422,
         k422 + "dryRun: invalid type: null, expected a boolean at line 1 column 26"},
        {R"({})", 422, k422 + "missing field `input` at line 1 column 2"},
    });
    check_body_cases<ResumeBody>({
        {R"({"chatId":5,"branchName":"b","x":[1,2]})", 0, ""},
        {R"({"chatId":"5","branchName":"b"})", 422,
         k422 + "chatId: invalid type: string \"5\", expected i64 at line 1 column 13"},
    });
    check_body_cases<py_app::ManifestPreviewBody>({
        {R"({"code":5})", 422, k422 + "code: invalid type: integer `5`, expected a string at line 1 column 9"},
    });
    check_body_cases<records::CreateBody>({
        {R"({"any":[1],"thing":null})", 0, ""},
        {R"(5)", 422, k422 + "invalid type: integer `5`, expected struct CreateBody at line 1 column 1"},
    });

    // Null is accepted for this field and reads as absent, unlike dryRun above, where null is
    // refused as a non-boolean.
    http::Request req = make_request("POST", "/x", "application/json", R"({"appId":"a","input":null})");
    auto run_body = run(json_body<py_app::RunBody>(req));
    ASSERT_TRUE(run_body);
    EXPECT_FALSE(run_body->input.has_value());
}

TEST(ApiExtract, ContentTypeIsCheckedBeforeTheBodyIsRead) {
    http::Request req = make_request("POST", "/x", "text/plain", R"({"token":"a"})");
    // Taken before the extraction so that the read counter can be looked at afterwards. The body
    // itself would be valid, so the 415 can come only from the content type.
    auto body = std::static_pointer_cast<test_support::StringBody>(req.body_source);
    auto got = run(json_body<TokenIngestReq>(req));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().status, 415);
    EXPECT_EQ(got.error().body, "Expected request with `Content-Type: application/json`");
    EXPECT_EQ(body->reads, 0);
}

TEST(ApiExtract, BodyLimit) {
    // The two quotes count towards the limit: 2,097,150 letters plus 2 make exactly 2,097,152
    // bytes, which must still pass.
    std::string exact = "\"" + std::string(kBodyLimit - 2, 'a') + "\"";
    http::Request ok = make_request("POST", "/x", "application/json", exact);
    EXPECT_TRUE(run(json_value_body(ok)));

    // One blank more gives 2,097,153 bytes. Blanks after a value are valid JSON, so nothing but
    // the size can refuse this body.
    http::Request big = make_request("POST", "/x", "application/json", exact + " ");
    auto got = run(json_value_body(big));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().status, 413);
    EXPECT_EQ(got.error().body, "Failed to buffer the request body: length limit exceeded");

    http::Request broken = make_request("POST", "/x", "application/json");
    // This source makes the read fail. An empty body that was read without error would also give
    // 400, but from the JSON parser, so the prefix check below tells the two apart.
    broken.body_source = std::make_shared<test_support::StringBody>("", true);
    auto io = run(json_value_body(broken));
    ASSERT_FALSE(io);
    EXPECT_EQ(io.error().status, 400);
    EXPECT_TRUE(io.error().body.starts_with("Failed to buffer the request body: "));
}

// The top level need not be an object or array, and null counts as a value, not as a missing body.
TEST(ApiExtract, FreeJsonValues) {
    for (std::string body : {"\"bare\"", "5", "null", "[1,{}]"}) {
        http::Request req = make_request("POST", "/x", "application/json", body);
        EXPECT_TRUE(run(json_value_body(req))) << body;
    }
}

TEST(ApiExtract, QueryStrings) {
    struct Case {
        std::string target;
        std::string error;  // empty: accepted
    };
    const std::string k = "Failed to deserialize query string: ";
    // page is unsigned, so the '-' of -1 is reported as an invalid digit. 4294967296 is 2^32, one
    // more than 32 unsigned bits hold. An empty q is fine while an empty size is not, since a
    // number needs at least one digit.
    const Case models[] = {
        {"/m", ""},
        {"/m?page=1&size=30&q=&free=true&x=1", ""},
        {"/m?page=abc", k + "page: invalid digit found in string"},
        {"/m?free=1", k + "free: provided string was not `true` or `false`"},
        {"/m?size=", k + "size: cannot parse integer from empty string"},
        {"/m?page=1&page=2", k + "duplicate field `page`"},
        {"/m?page=-1", k + "page: invalid digit found in string"},
        {"/m?page=4294967296", k + "page: number too large to fit in target type"},
    };
    for (const auto& c : models) {
        http::Request req = make_request("GET", c.target);
        auto got = query<records::ListModelsParams>(req);
        if (c.error.empty()) {
            EXPECT_TRUE(got) << c.target;
            continue;
        }
        ASSERT_FALSE(got) << c.target;
        EXPECT_EQ(got.error().status, 400);
        EXPECT_EQ(got.error().body, c.error) << c.target;
    }

    // With no query string at all the record's defaults apply, and the optional keywords stays
    // empty.
    auto folders = query<FolderListQuery>(make_request("GET", "/f"));
    ASSERT_TRUE(folders);
    EXPECT_EQ(folders->page, 1u);
    EXPECT_EQ(folders->size, 30u);
    EXPECT_FALSE(folders->keywords);

    auto status = query<MessageIdQuery>(make_request("GET", "/s"));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().body, k + "missing field `messageId`");
    // %2B decodes to '+', and a leading plus sign is accepted in a number, so "+12" gives 12.
    auto plus = query<MessageIdQuery>(make_request("GET", "/s?messageId=%2B12"));
    ASSERT_TRUE(plus);
    EXPECT_EQ(plus->message_id, 12);
    // A plain "+" reads as a blank, and " 12" is no number.
    auto blank = query<MessageIdQuery>(make_request("GET", "/s?messageId=+12"));
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().status, 400);

    // Names are matched with regard to case: chatid is passed over as unknown, which leaves the
    // required chatId missing.
    auto wrong_case = query<ChatIdQuery>(make_request("GET", "/c?chatid=5"));
    ASSERT_FALSE(wrong_case);
    EXPECT_EQ(wrong_case.error().body, k + "missing field `chatId`");

    // A name with nothing after '=' is present with an empty string, which differs from being
    // absent.
    auto id_empty = query<IdQuery>(make_request("GET", "/c?id="));
    ASSERT_TRUE(id_empty);
    EXPECT_EQ(id_empty->id, "");
    // ID does not match id either, but here the field is optional, so the request passes and the
    // value is simply not set.
    auto id_upper = query<IdQuery>(make_request("GET", "/c?ID=7"));
    ASSERT_TRUE(id_upper);
    EXPECT_FALSE(id_upper->id);
}

}  // namespace
}  // namespace tavik::api
