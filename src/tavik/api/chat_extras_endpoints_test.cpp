/*
 * Pins the input rules and reply shapes of the chat extras routes with literal input and expected
 * output. Two tests run each row through a reader and then the rule that follows it, and print the
 * row's input when it fails. The last builds a record by hand and compares its whole compact JSON,
 * so a missing, renamed or reordered key shows up.
 */
#include "tavik/api/chat_extras_endpoints.hpp"

#include <gtest/gtest.h>

namespace tavik::api {
namespace {

TEST(BranchRenameRules, BodyReading) {
    struct Case {
        const char* body;
        RenameInput input;
        bool valid;
    };
    // A wrongly typed or out-of-range id reads as 0 instead of failing the read, and the validity
    // check then refuses it: the string "5", the float 5.0 and a number above the signed 64-bit
    // range each give chatId 0. A name of blanks is kept as read but refused.
    const Case cases[] = {
        {R"({"chatId":5,"branchId":9,"name":" x "})", {5, 9, " x "}, true},
        {R"({"chatId":"5","branchId":9,"name":"x"})", {0, 9, "x"}, false},
        {R"({"chatId":5.0,"branchId":9,"name":"x"})", {0, 9, "x"}, false},
        {R"({"chatId":5,"branchId":9,"name":"\u3000 "})", {5, 9, "\u3000 "}, false},
        {R"({"chatId":5,"branchId":-9,"name":"x"})", {5, -9, "x"}, false},
        {R"({"chatId":5,"branchId":9,"name":7})", {5, 9, ""}, false},
        {R"({"chatId":18446744073709551615,"branchId":9,"name":"x"})", {0, 9, "x"}, false},
        {R"([5,9,"x"])", {0, 0, ""}, false},
    };
    for (const auto& c : cases) {
        RenameInput in = read_rename_body(json::Value::parse(c.body));
        EXPECT_EQ(in, c.input) << c.body;
        EXPECT_EQ(rename_input_valid(in), c.valid) << c.body;
    }
}

TEST(FolderListRules, Normalised) {
    struct Case {
        const char* query;
        const char* sent;
    };
    // The page has no upper bound below its unsigned 32-bit range, so 4000000000 passes unchanged,
    // while a size of 5000 comes down to 1000.
    const Case cases[] = {
        {"", "kind=CHAT&folderId=0&referenceTypes=FOLDER&page=1&size=30"},
        {"page=0&size=0", "kind=CHAT&folderId=0&referenceTypes=FOLDER&page=1&size=1"},
        {"page=4000000000&size=1000", "kind=CHAT&folderId=0&referenceTypes=FOLDER&page=4000000000&size=1000"},
        {"size=5000&keywords=+a+b+", "kind=CHAT&folderId=0&referenceTypes=FOLDER&keywords=a b&page=1&size=1000"},
        {"keywords=", "kind=CHAT&folderId=0&referenceTypes=FOLDER&page=1&size=30"},
    };
    for (const auto& c : cases) {
        std::string out;
        auto q = json::read_query<FolderListQuery>(c.query);
        ASSERT_TRUE(q) << c.query;
        for (const auto& [k, v] : normalize_folder_query(*q).pairs()) out += (out.empty() ? "" : "&") + k + "=" + v;
        EXPECT_EQ(out, c.sent) << c.query;
    }
}

TEST(MessageStatusReply, EveryKey) {
    records::ChatMessageStatusVo s;
    s.id = 42;
    s.status = "SOMETHING_NEW";
    s.file_urls.push_back({std::nullopt, std::string("u"), std::nullopt});
    EXPECT_EQ(json::write_compact(message_status_reply(s)),
              R"({"creditCount":0,"errorMessage":null,"fileUrls":[{"fileId":null,"mimeType":null,"url":"u"}],)"
              R"("id":42,"milliCount":0,"status":"SOMETHING_NEW"})");
}

}  // namespace
}  // namespace tavik::api
