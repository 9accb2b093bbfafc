/*
 * Checks the cloud chat records, the acknowledgement envelope and the folder listing mappings with
 * tables of JSON text. Each row goes in as text and comes out as text, either compact JSON or an
 * error message, so a single string comparison covers defaults, key names and refusals. The
 * mapping tests first read a FolderReference with the same reader, so their rows also depend on
 * how that record treats missing and null members.
 */
#include "tavik/records/folder_listing.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tavik/records/cloud_ack.hpp"
#include "tavik/records/cloud_chat.hpp"
#include "tavik/records/cloud_envelope.hpp"

namespace tavik::records {
namespace {

// The record read from `text` and written back as a JSON value (keys sorted), or "error: …".
template <class T>
std::string read_and_write(std::string_view text) {
    auto r = json::read<T>(text);
    if (!r) return "error: " + r.error().message();
    // Members the input left out appear with their defaults, which is how the rows show what a
    // missing field turns into.
    return json::write_compact(json::to_value(*r));
}

// Separates fields that may be missing from those that may not. A message with only id, role and
// status reads, with its content as "", but one without status is refused, and one bad element
// refuses the whole list: the nameless second branch is reported at its closing brace, column 51.
// A missing pinned has a default, yet null for it is an error. The u32 fields stop at 4294967295,
// so 4294967296 is one too many.
TEST(ChatRecordReaders, EdgeCases) {
    using Step = std::function<std::string(std::string_view)>;
    struct Case {
        const char* what;
        Step step;
        const char* text;
        // Left empty when the row checks only the temperature and not the whole text.
        std::string expected;
    };
    const Case cases[] = {
        {"branch name without messageCount", read_and_write<ChatBranchName>, R"({"id":1,"chatId":2,"name":"n"})",
         R"({"chatId":2,"id":1,"messageCount":0,"name":"n"})"},
        {"branch list with a nameless branch", read_and_write<std::vector<ChatBranchName>>,
         R"([{"id":1,"chatId":2,"name":"n"},{"id":2,"chatId":2}])", "error: missing field `name` at line 1 column 51"},
        {"reference with pinned null", read_and_write<SpringPage<FolderReference>>,
         R"({"content":[{"id":1,"type":"CHAT","pinned":null}]})",
         "error: invalid type: null, expected a boolean at line 1 column 47"},
        {"empty page", read_and_write<SpringPage<FolderReference>>, "{}",
         R"({"content":[],"empty":false,"first":false,"last":false,"number":0,"numberOfElements":0,"size":0,)"
         R"("totalElements":0,"totalPages":0})"},
        {"message list with a message without status", read_and_write<std::vector<ChatMessageNodeVo>>,
         R"([{"id":1,"branchId":2,"chatId":3,"sequence":4,"role":"USER","messages":[{"id":5,"role":"USER"}]}])",
         "error: missing field `status` at line 1 column 94"},
        {"message without content", read_and_write<ChatMessageItemVo>, R"({"id":5,"role":"AI","status":"DONE"})",
         R"({"chatId":0,"content":"","createdAt":null,"creditCount":0,"errorMessage":null,"fileUrls":[],)"
         R"("hasReasonedContent":false,"id":5,"knowledge":null,"milliCount":0,"model":"","picked":false,)"
         R"("presenceInContext":false,"reasoningContent":null,"role":"AI","status":"DONE","toolCallingName":null,)"
         R"("version":0})"},
        {"negative credit count", read_and_write<ChatMessageItemVo>,
         R"({"id":5,"role":"AI","status":"DONE","creditCount":-1})",
         "error: invalid value: integer `-1`, expected u32 at line 1 column 52"},
        {"version above u32", read_and_write<ChatMessageItemVo>,
         R"({"id":5,"role":"AI","status":"DONE","version":4294967296})",
         "error: invalid value: integer `4294967296`, expected u32 at line 1 column 56"},
        {"fractional id", read_and_write<ChatMessageItemVo>, R"({"id":1.5,"role":"AI","status":"DONE"})",
         "error: invalid type: floating point `1.5`, expected i64 at line 1 column 9"},
        {"branch detail with only an id", read_and_write<ChatBranchDetailVo>, R"({"id":3})",
         R"({"audioFormat":null,"audioVoice":null,"chatId":null,"frequencyPenalty":null,"id":3,"imageAspectRatio":null,)"
         R"("imageSize":null,"main":null,"maximumTokenCount":null,"messageCount":null,"messageWindowSize":null,)"
         R"("models":null,"name":null,"nucleusSampling":null,"presencePenalty":null,"reasoningEffort":null,"tags":null,)"
         R"("temperature":null,"tools":null,"useKnowledge":null,"videoAspectRatio":null,"videoDuration":null,)"
         R"("videoGenerateAudio":null,"videoResolution":null})"},
        {"integer temperature", read_and_write<ChatBranchDetailVo>, R"({"id":3,"temperature":1})", ""},
        {"empty file object", read_and_write<ChatMessageFileUrl>, "{}",
         R"({"fileId":null,"mimeType":null,"url":null})"},
    };
    for (const auto& c : cases) {
        std::string got = c.step(c.text);
        // The integer 1 is read into a floating point field and must come back as 1.0; the other
        // members of that record are covered by the row with only an id.
        if (c.expected.empty())
            EXPECT_NE(got.find("\"temperature\":1.0"), std::string::npos) << c.what << ": " << got;
        else
            EXPECT_EQ(got, c.expected) << c.what;
    }
}

// The envelope of a write call: what its data may be.
TEST(AckData, PresenceRule) {
    // Failures come from two stages. A body whose data has the wrong type, such as true, 5 or [1],
    // fails while it is read. Missing or null data reads well and fails only in into_data, with
    // the same message for both. An object passes whatever it holds, but an array passes only when
    // empty. With success false the error code is reported even though data is present.
    struct Case {
        const char* body;
        const char* outcome;  // "ok", the unwrap failure, or the beginning of the reading error
    };
    const Case cases[] = {
        {R"({"success":true,"data":{}})", "ok"},
        {R"({"success":true,"data":{"id":1,"nested":{"a":[1,2]}}})", "ok"},
        {R"({"success":true,"data":[]})", "ok"},
        {R"({"success":true,"data":null})", "Empty data field"},
        {R"({"success":true})", "Empty data field"},
        {R"({"success":false,"data":{},"errorCode":"E"})", R"(seed API error: code=Some("E") msg=None)"},
        {R"({"success":true,"data":true})",
         "invalid type: boolean `true`, expected struct Nothing at line 1 column 27"},
        {R"({"success":true,"data":5})", "invalid type: integer `5`, expected struct Nothing"},
        {R"({"success":true,"data":"ok"})", R"(invalid type: string "ok", expected struct Nothing)"},
        {R"({"success":true,"data":[1]})", "invalid type: sequence, expected struct Nothing"},
        {R"({"success":true,"data":[)", "EOF while parsing a list"},
    };
    for (const auto& c : cases) {
        auto resp = json::read<Resp<Ack>>(c.body);
        std::string got;
        if (!resp) {
            got = resp.error().message();
        } else {
            // The response is moved into into_data; only the success state of resp is looked at
            // afterwards.
            auto data = into_data(std::move(*resp));
            got = data ? "ok" : data.error().message();
        }
        // Once the body has been read, the outcome must match in full. For a reading error the row
        // need only give the beginning, so most rows leave out the position.
        if (resp)
            EXPECT_EQ(got, c.outcome) << c.body;
        else
            EXPECT_TRUE(got.starts_with(c.outcome)) << c.body << ": " << got;
    }
}

// A text that can't be read marks the test as failed but doesn't stop it: EXPECT is used because
// the fatal ASSERT macros can't return from a function with a result. The default reference lets
// the remaining rows run.
FolderReference reference(std::string_view text) {
    auto r = json::read<FolderReference>(text);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : FolderReference{};
}

// The bare word can't be confused with an entry, since JSON text for a string would carry quotes.
std::string shown(const std::optional<json::Value>& v) { return v ? json::write_compact(*v) : "nothing"; }

// Each row shows which of the three mappings answer for one reference. Type "chat" in lower case
// and type "MEMORY" with a chat payload give a chat entry but no list item, because only the list
// item compares the type; "Folder" behaves the same way for the folder entry. The id
// 9223372036854775808 is one above the largest signed 64-bit value and becomes 0, as does the text
// "12". A null payload counts as none, so all three give nothing.
TEST(FolderListing, Mappings) {
    struct Case {
        const char* reference;
        const char* chat_entry;
        const char* list_item;
        const char* folder_entry;
    };
    const Case cases[] = {
        {R"({"id":1,"type":"CHAT","chat":{"id":"12","name":5}})",
         R"({"branchCount":0,"id":0,"message_count":0,"pinned":false,"referenceId":1,"title":""})",
         R"({"chat":{"branchCount":0,"id":0,"messageCount":0,"name":""},"id":1,"kind":"CHAT","pinned":false})",
         "nothing"},
        {R"({"id":2,"type":"CHAT","pinned":true,"chat":{"id":9,"name":"n","messageCount":4,"branchCount":2.0}})",
         R"({"branchCount":0,"id":9,"message_count":4,"pinned":true,"referenceId":2,"title":"n"})",
         R"({"chat":{"branchCount":0,"id":9,"messageCount":4,"name":"n"},"id":2,"kind":"CHAT","pinned":true})",
         "nothing"},
        {R"({"id":3,"type":"CHAT","chat":{"id":9223372036854775808}})",
         R"({"branchCount":0,"id":0,"message_count":0,"pinned":false,"referenceId":3,"title":""})",
         R"({"chat":{"branchCount":0,"id":0,"messageCount":0,"name":""},"id":3,"kind":"CHAT","pinned":false})",
         "nothing"},
        {R"({"id":4,"type":"chat","chat":[1]})",
         R"({"branchCount":0,"id":0,"message_count":0,"pinned":false,"referenceId":4,"title":""})", "nothing",
         "nothing"},
        {R"({"id":5,"type":"CHAT","chat":null})", "nothing", "nothing", "nothing"},
        {R"({"id":6,"type":"FOLDER","pinned":true,"folder":{"id":7,"name":"A","description":"d"}})", "nothing",
         R"({"folder":{"description":"d","id":7,"name":"A"},"id":6,"kind":"FOLDER","pinned":true})",
         R"({"description":"d","id":7,"name":"A","pinned":true})"},
        {R"({"id":8,"type":"FOLDER"})", "nothing", "nothing", "nothing"},
        {R"({"id":9,"type":"Folder","folder":{"id":1,"name":"B"}})", "nothing", "nothing",
         R"({"description":null,"id":1,"name":"B","pinned":false})"},
        {R"({"id":10,"type":"MEMORY","memory":{},"chat":{"id":3}})",
         R"({"branchCount":0,"id":3,"message_count":0,"pinned":false,"referenceId":10,"title":""})", "nothing",
         "nothing"},
    };
    for (const auto& c : cases) {
        // One parsed reference serves all three calls, which take it by const reference and leave
        // it unchanged for the next.
        FolderReference ref = reference(c.reference);
        EXPECT_EQ(shown(chat_entry_to_json(ref)), c.chat_entry) << c.reference;
        EXPECT_EQ(shown(list_item_to_json(ref)), c.list_item) << c.reference;
        EXPECT_EQ(shown(folder_entry_to_json(ref)), c.folder_entry) << c.reference;
    }
}

}  // namespace
}  // namespace tavik::records
