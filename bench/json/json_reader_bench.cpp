// The strict reader against nlohmann::json and simdjson in the same run, in fair pairs that do the
// same work:
//   - a free JSON value: parse_value_detailed against nlohmann::json::parse;
//   - typed records: read_detailed<T> (descriptor tables) against parse + get<T> (from_json) and
//     against simdjson's DOM with the records taken from it;
// and simdjson's DOM parse alone, the yardstick of the typed reads.
// The input is a 2 MiB chat-history reply in the `Resp` envelope (chat_history_doc.hpp): long
// non-ASCII contents, \u escapes, nested tool calls. The older flat document (an array of plain
// 18-member records) is kept below for comparison with earlier figures; its headline pair was
// records against nlohmann's parse alone, which does less work.

#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "chat_history_doc.hpp"
#include "tavik/json/record.hpp"

namespace {

using namespace tavik;

// ---- The chat-history reply, as the daemon's records describe it.

struct ToolFunction {
    // Each record keeps its JSON keys in three places: the descriptor table, the nlohmann
    // from_json and the simdjson dom_get. A key or rule changed in one of them must change in the
    // others, or the readers no longer do the same work.
    std::string name;
    std::string arguments;
};
// The unnamed tag parameter carries no data. It selects the overload for this record type, and the
// table ties a member pointer to its JSON key and its presence rule.
constexpr auto json_record(json::tag<ToolFunction>) {
    using R = ToolFunction;
    return json::record<R>("ToolFunction", json::required<&R::name>("name"),
                           json::required<&R::arguments>("arguments"));
}

struct ToolCall {
    std::string id;
    std::string type;
    ToolFunction function;
};
constexpr auto json_record(json::tag<ToolCall>) {
    using R = ToolCall;
    return json::record<R>("ToolCall", json::required<&R::id>("id"), json::required<&R::type>("type"),
                           json::required<&R::function>("function"));
}

struct ContentPart {
    std::string type;
    std::string text;
};
constexpr auto json_record(json::tag<ContentPart>) {
    using R = ContentPart;
    return json::record<R>("ContentPart", json::required<&R::type>("type"), json::required<&R::text>("text"));
}

struct ToolResult {
    std::string tool_call_id;
    bool is_error = false;
    std::vector<ContentPart> content;
};
// toolCallId must be present, while isError and content may be missing and then keep false and an
// empty vector.
constexpr auto json_record(json::tag<ToolResult>) {
    using R = ToolResult;
    return json::record<R>("ToolResult", json::required<&R::tool_call_id>("toolCallId"),
                           json::defaulted<&R::is_error>("isError"), json::defaulted<&R::content>("content"));
}

// The initializers are the values that stand when a key is absent, so an empty object reads as
// zero tokens and zero cost. The simdjson and nlohmann helpers leave the member untouched in that
// case, so without the initializers it could hold an indeterminate number.
struct Usage {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    double cost = 0;
};
constexpr auto json_record(json::tag<Usage>) {
    using R = Usage;
    return json::record<R>("Usage", json::defaulted<&R::prompt_tokens>("promptTokens"),
                           json::defaulted<&R::completion_tokens>("completionTokens"),
                           json::defaulted<&R::cost>("cost"));
}

// An absent or null parentId, model, toolCalls or toolResults gives an empty optional, which stays
// distinct from an empty list: "toolCalls":[] yields an engaged optional holding no elements.
struct ChatMessage {
    std::string id;
    std::string chat_id;
    std::optional<std::string> parent_id;
    std::string role;
    std::string content;
    std::int64_t created_at = 0;
    std::optional<std::string> model;
    std::optional<std::vector<ToolCall>> tool_calls;
    std::optional<std::vector<ToolResult>> tool_results;
    Usage usage;
    std::string status;
    bool pinned = false;
};
constexpr auto json_record(json::tag<ChatMessage>) {
    using R = ChatMessage;
    return json::record<R>("ChatMessage", json::required<&R::id>("id"), json::required<&R::chat_id>("chatId"),
                           json::optional<&R::parent_id>("parentId"), json::required<&R::role>("role"),
                           json::required<&R::content>("content"), json::required<&R::created_at>("createdAt"),
                           json::optional<&R::model>("model"), json::optional<&R::tool_calls>("toolCalls"),
                           json::optional<&R::tool_results>("toolResults"), json::defaulted<&R::usage>("usage"),
                           json::defaulted<&R::status>("status"), json::defaulted<&R::pinned>("pinned"));
}

struct HistoryPage {
    std::string chat_id;
    std::string title;
    std::vector<ChatMessage> messages;
    bool has_more = false;
    std::optional<std::string> next_cursor;
};
constexpr auto json_record(json::tag<HistoryPage>) {
    using R = HistoryPage;
    return json::record<R>("HistoryPage", json::required<&R::chat_id>("chatId"), json::defaulted<&R::title>("title"),
                           json::required<&R::messages>("messages"), json::defaulted<&R::has_more>("hasMore"),
                           json::optional<&R::next_cursor>("nextCursor"));
}

struct HistoryResp {
    bool success = false;
    std::optional<HistoryPage> data;
    std::optional<std::int64_t> timestamp;
    std::optional<std::string> error_message;
    std::optional<std::string> request_id;
    std::int64_t error_code = 0;
};
// errorCode has a rule of its own: a null is accepted like a missing key and leaves 0, whereas a
// null under a defaulted key such as pinned is passed on to the bool conversion and rejected.
constexpr auto json_record(json::tag<HistoryResp>) {
    using R = HistoryResp;
    return json::record<R>(
        "Resp", json::required<&R::success>("success"), json::optional<&R::data>("data"),
        json::optional<&R::timestamp>("timestamp"), json::optional<&R::error_message>("errorMessage"),
        json::optional<&R::request_id>("requestId"), json::zero_when_null<&R::error_code>("errorCode"));
}

// The same records for nlohmann's get<T>, with the same absent / null rules.
template <class T>
void get_optional(const nlohmann::json& j, const char* key, std::optional<T>& out) {
    // The null test runs only after the key was found, since end() must not be dereferenced. For a
    // missing or null key, out is left as it was, which is empty for a freshly made record.
    if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<T>();
}
template <class T>
void get_defaulted(const nlohmann::json& j, const char* key, T& out) {
    // A null is not treated as absent here: it goes to get_to, which throws a type_error for a
    // string, number, bool or vector target. A missing key keeps the member's initial value.
    if (auto it = j.find(key); it != j.end()) it->get_to(out);
}

// nlohmann finds these overloads by argument-dependent lookup on the record type. at() throws when
// the key is missing, which is how a required member is enforced; nothing here returns a status.
void from_json(const nlohmann::json& j, ToolFunction& v) {
    j.at("name").get_to(v.name);
    j.at("arguments").get_to(v.arguments);
}
void from_json(const nlohmann::json& j, ToolCall& v) {
    j.at("id").get_to(v.id);
    j.at("type").get_to(v.type);
    j.at("function").get_to(v.function);
}
void from_json(const nlohmann::json& j, ContentPart& v) {
    j.at("type").get_to(v.type);
    j.at("text").get_to(v.text);
}
void from_json(const nlohmann::json& j, ToolResult& v) {
    j.at("toolCallId").get_to(v.tool_call_id);
    get_defaulted(j, "isError", v.is_error);
    get_defaulted(j, "content", v.content);
}
void from_json(const nlohmann::json& j, Usage& v) {
    get_defaulted(j, "promptTokens", v.prompt_tokens);
    get_defaulted(j, "completionTokens", v.completion_tokens);
    get_defaulted(j, "cost", v.cost);
}
// get_to on nested members leads back into the overloads above, so one get<HistoryResp>() walks
// page, messages, tool calls and results recursively.
void from_json(const nlohmann::json& j, ChatMessage& v) {
    j.at("id").get_to(v.id);
    j.at("chatId").get_to(v.chat_id);
    get_optional(j, "parentId", v.parent_id);
    j.at("role").get_to(v.role);
    j.at("content").get_to(v.content);
    j.at("createdAt").get_to(v.created_at);
    get_optional(j, "model", v.model);
    get_optional(j, "toolCalls", v.tool_calls);
    get_optional(j, "toolResults", v.tool_results);
    get_defaulted(j, "usage", v.usage);
    get_defaulted(j, "status", v.status);
    get_defaulted(j, "pinned", v.pinned);
}
void from_json(const nlohmann::json& j, HistoryPage& v) {
    j.at("chatId").get_to(v.chat_id);
    get_defaulted(j, "title", v.title);
    j.at("messages").get_to(v.messages);
    get_defaulted(j, "hasMore", v.has_more);
    get_optional(j, "nextCursor", v.next_cursor);
}
void from_json(const nlohmann::json& j, HistoryResp& v) {
    j.at("success").get_to(v.success);
    get_optional(j, "data", v.data);
    get_optional(j, "timestamp", v.timestamp);
    get_optional(j, "errorMessage", v.error_message);
    get_optional(j, "requestId", v.request_id);
    // Written out because neither helper fits: the member is a plain integer, yet a null must
    // leave it at 0 instead of throwing.
    if (auto it = j.find("errorCode"); it != j.end() && !it->is_null()) it->get_to(v.error_code);
}

const std::string& chat_reply() {
    // Built on the first call and kept for the process. The benchmarks fetch it before their timed
    // loop, so generating the text is not measured and they all read the same bytes.
    static const std::string doc = bench::chat_history_reply();
    return doc;
}

void BM_ChatReply_Value_Strict(benchmark::State& state) {
    const std::string& doc = chat_reply();
    for (auto _ : state) {
        auto r = json::parse_value_detailed(doc);
        if (!r) state.SkipWithError(r.error().text().c_str());
        // Keeps the compiler from discarding the unused result. The result is also destroyed at
        // the end of the loop body, so freeing the value tree counts in the time, as it does in
        // the nlohmann counterpart.
        benchmark::DoNotOptimize(r);
    }
    // Input bytes over all iterations, from which the library derives bytes per second. It makes
    // runs over the same document comparable as throughput.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_ChatReply_Value_Strict)->Unit(benchmark::kMillisecond);

void BM_ChatReply_Value_Nlohmann(benchmark::State& state) {
    const std::string& doc = chat_reply();
    for (auto _ : state) {
        auto v = nlohmann::json::parse(doc);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_ChatReply_Value_Nlohmann)->Unit(benchmark::kMillisecond);

void BM_ChatReply_Records_Strict(benchmark::State& state) {
    const std::string& doc = chat_reply();
    std::size_t messages = 0;
    for (auto _ : state) {
        auto r = json::read_detailed<HistoryResp>(doc);
        if (!r) {
            state.SkipWithError(r.error().text().c_str());
            // Leaving the loop is required here: the next line reaches through r, which holds no
            // record after a failed read.
            break;
        }
        // The count is reported as a counter by the three record benchmarks, so differing figures
        // would show that the readers did not extract the same messages. A reply without data
        // counts as 0.
        messages = r->data ? r->data->messages.size() : 0;
        benchmark::DoNotOptimize(r);
    }
    state.counters["messages"] = static_cast<double>(messages);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_ChatReply_Records_Strict)->Unit(benchmark::kMillisecond);

void BM_ChatReply_Records_NlohmannGet(benchmark::State& state) {
    const std::string& doc = chat_reply();
    std::size_t messages = 0;
    for (auto _ : state) {
        // Two passes in one expression: parse builds the complete tree, get copies the members out
        // through from_json, and the temporary tree is freed before the next statement. All of
        // that is in the measured time.
        auto r = nlohmann::json::parse(doc).get<HistoryResp>();
        messages = r.data ? r.data->messages.size() : 0;
        benchmark::DoNotOptimize(r);
    }
    state.counters["messages"] = static_cast<double>(messages);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_ChatReply_Records_NlohmannGet)->Unit(benchmark::kMillisecond);

// ---- simdjson: its DOM alone (the reference of the typed reads), and the same records taken
// from that DOM with the same absent / null rules. The parser is reused and the input padded
// once, as simdjson is meant to be used.

namespace sj = simdjson;

// Declared ahead because the vector template and the key helpers come before the definitions and
// call dom_get by name for nested records. HistoryResp needs no declaration: it is the root, so no
// other record contains it.
bool dom_get(sj::dom::element e, ToolFunction& v);
bool dom_get(sj::dom::element e, ToolCall& v);
bool dom_get(sj::dom::element e, ContentPart& v);
bool dom_get(sj::dom::element e, ToolResult& v);
bool dom_get(sj::dom::element e, Usage& v);
bool dom_get(sj::dom::element e, ChatMessage& v);
bool dom_get(sj::dom::element e, HistoryPage& v);

// This overload and the scalar ones below must stay above the templates. For standard types,
// argument-dependent lookup does not search this namespace, so a template sees only the overloads
// declared before it.
bool dom_get(sj::dom::element e, std::string& v) {
    std::string_view s;
    // get returns an error code in which success is 0, so a true condition means the element is
    // not a string. The view points into the parser's own buffer, which the next parse overwrites;
    // assign copies the text into the record.
    if (e.get(s)) return false;
    v.assign(s.data(), s.size());
    return true;
}
bool dom_get(sj::dom::element e, bool& v) { return !e.get(v); }
bool dom_get(sj::dom::element e, std::int64_t& v) { return !e.get(v); }
// simdjson converts integer elements to double here, so a cost written as 0 is accepted as well as
// 0.5.
bool dom_get(sj::dom::element e, double& v) { return !e.get(v); }
bool dom_get(sj::dom::element e, std::uint32_t& v) {
    std::uint64_t u = 0;
    // get(u) rejects negative and non-integer numbers, and the comparison rejects what would be
    // cut by the cast: 4294967295 is stored, 4294967296 returns false and leaves v unchanged.
    if (e.get(u) || u > UINT32_MAX) return false;
    v = static_cast<std::uint32_t>(u);
    return true;
}
template <class T>
bool dom_get(sj::dom::element e, std::vector<T>& v) {
    sj::dom::array a;
    if (e.get(a)) return false;
    v.clear();
    for (sj::dom::element x : a) {
        T item;
        // The first element that does not fit ends the read with false, and v then holds the
        // elements before it. Callers pass the false up, so a partly filled list belongs to a
        // failed read.
        if (!dom_get(x, item)) return false;
        v.push_back(std::move(item));
    }
    return true;
}
template <class T>
bool dom_required(sj::dom::object o, std::string_view key, T& v) {
    sj::dom::element e;
    // A failed lookup stops the expression before dom_get, because e was not set. With the key
    // present, the result is whether the value fits the member's type.
    return !o[key].get(e) && dom_get(e, v);
}
template <class T>
bool dom_defaulted(sj::dom::object o, std::string_view key, T& v) {
    sj::dom::element e;
    // The mirror image of dom_required: a failed lookup gives true and leaves v at its initial
    // value. A present null still reaches dom_get, which fails for it, matching the rule of
    // get_defaulted.
    return o[key].get(e) || dom_get(e, v);
}
template <class T>
bool dom_optional(sj::dom::object o, std::string_view key, std::optional<T>& v) {
    sj::dom::element e;
    // is_null is evaluated only when the lookup succeeded, so e is valid by then. Both cases count
    // as success and leave v as it was.
    if (o[key].get(e) || e.is_null()) return true;
    T item;
    if (!dom_get(e, item)) return false;
    // Assigned only once the whole item has been read, so a failure part way through a nested list
    // leaves the optional without half-read contents.
    v = std::move(item);
    return true;
}

bool dom_get(sj::dom::element e, ToolFunction& v) {
    sj::dom::object o;
    // The chain stops at the first failure: an element that is not an object, a missing required
    // key or a value of the wrong type. Later members then keep their initial values and the
    // caller gets false.
    return !e.get(o) && dom_required(o, "name", v.name) && dom_required(o, "arguments", v.arguments);
}
bool dom_get(sj::dom::element e, ToolCall& v) {
    sj::dom::object o;
    return !e.get(o) && dom_required(o, "id", v.id) && dom_required(o, "type", v.type) &&
           dom_required(o, "function", v.function);
}
bool dom_get(sj::dom::element e, ContentPart& v) {
    sj::dom::object o;
    return !e.get(o) && dom_required(o, "type", v.type) && dom_required(o, "text", v.text);
}
bool dom_get(sj::dom::element e, ToolResult& v) {
    sj::dom::object o;
    return !e.get(o) && dom_required(o, "toolCallId", v.tool_call_id) && dom_defaulted(o, "isError", v.is_error) &&
           dom_defaulted(o, "content", v.content);
}
bool dom_get(sj::dom::element e, Usage& v) {
    sj::dom::object o;
    return !e.get(o) && dom_defaulted(o, "promptTokens", v.prompt_tokens) &&
           dom_defaulted(o, "completionTokens", v.completion_tokens) && dom_defaulted(o, "cost", v.cost);
}
bool dom_get(sj::dom::element e, ChatMessage& v) {
    sj::dom::object o;
    return !e.get(o) && dom_required(o, "id", v.id) && dom_required(o, "chatId", v.chat_id) &&
           dom_optional(o, "parentId", v.parent_id) && dom_required(o, "role", v.role) &&
           dom_required(o, "content", v.content) && dom_required(o, "createdAt", v.created_at) &&
           dom_optional(o, "model", v.model) && dom_optional(o, "toolCalls", v.tool_calls) &&
           dom_optional(o, "toolResults", v.tool_results) && dom_defaulted(o, "usage", v.usage) &&
           dom_defaulted(o, "status", v.status) && dom_defaulted(o, "pinned", v.pinned);
}
bool dom_get(sj::dom::element e, HistoryPage& v) {
    sj::dom::object o;
    return !e.get(o) && dom_required(o, "chatId", v.chat_id) && dom_defaulted(o, "title", v.title) &&
           dom_required(o, "messages", v.messages) && dom_defaulted(o, "hasMore", v.has_more) &&
           dom_optional(o, "nextCursor", v.next_cursor);
}
bool dom_get(sj::dom::element e, HistoryResp& v) {
    sj::dom::object o;
    // Written as early exits instead of one && chain because errorCode, the last key, follows a
    // rule that the three helpers do not cover.
    if (e.get(o) || !dom_required(o, "success", v.success) || !dom_optional(o, "data", v.data) ||
        !dom_optional(o, "timestamp", v.timestamp) || !dom_optional(o, "errorMessage", v.error_message) ||
        !dom_optional(o, "requestId", v.request_id))
        return false;
    sj::dom::element code;
    // True for a missing key and for null, with error_code staying 0; otherwise the value must be
    // an integer. So null gives 0, 7 gives 7, and "7" as a string fails the whole read.
    return o["errorCode"].get(code) || code.is_null() || dom_get(code, v.error_code);
}

const sj::padded_string& chat_reply_padded() {
    // simdjson reads in wide blocks that may run past the end of the text, so the copy carries
    // extra padding bytes. size() does not count them, so the throughput is based on the same
    // length as for the other readers.
    static const sj::padded_string doc(chat_reply());
    return doc;
}

void BM_ChatReply_Dom_Simdjson(benchmark::State& state) {
    const sj::padded_string& doc = chat_reply_padded();
    // Kept outside the loop so its buffers are reused between iterations. The root refers to those
    // buffers and is valid only until the next parse, which is why it stays inside the loop body.
    sj::dom::parser parser;
    for (auto _ : state) {
        sj::dom::element root;
        if (auto err = parser.parse(doc).get(root)) {
            state.SkipWithError(sj::error_message(err));
            break;
        }
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_ChatReply_Dom_Simdjson)->Unit(benchmark::kMillisecond);

void BM_ChatReply_Records_SimdjsonDom(benchmark::State& state) {
    const sj::padded_string& doc = chat_reply_padded();
    sj::dom::parser parser;
    std::size_t messages = 0;
    for (auto _ : state) {
        sj::dom::element root;
        // A new record in each iteration, since the helpers leave absent members untouched: a
        // reused one would carry over values from the previous pass, and its strings would already
        // have storage.
        HistoryResp r;
        // The order matters: root is filled by the parse, and a parse error skips dom_get. Both
        // kinds of failure end in the same message.
        if (parser.parse(doc).get(root) || !dom_get(root, r)) {
            state.SkipWithError("simdjson: the reply does not fit the records");
            break;
        }
        messages = r.data ? r.data->messages.size() : 0;
        benchmark::DoNotOptimize(r);
    }
    state.counters["messages"] = static_cast<double>(messages);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_ChatReply_Records_SimdjsonDom)->Unit(benchmark::kMillisecond);

// ---- The older flat document, for comparison with earlier figures.

struct CloudRecord {
    std::string id;
    std::string chat_id;
    std::string branch_id;
    std::optional<std::string> name;
    std::optional<std::string> title;
    std::int64_t sequence = 0;
    std::optional<std::int64_t> created_at;
    std::optional<std::int64_t> updated_at;
    std::optional<bool> pinned;
    std::optional<bool> archived;
    std::vector<std::string> models;
    std::vector<std::string> tool_names;
    std::optional<std::string> status;
    std::optional<std::string> error_message;
    double credit = 0;
    std::uint32_t token_count = 0;
    // A free JSON value inside a typed record: this member takes whatever JSON stands under its
    // key, so the typed read also builds a small value tree for each record.
    std::optional<json::Value> extra;
    std::optional<std::string> folder_id;
};
constexpr auto json_record(json::tag<CloudRecord>) {
    using R = CloudRecord;
    return json::record<R>("CloudRecord", json::required<&R::id>("id"), json::required<&R::chat_id>("chatId"),
                           json::required<&R::branch_id>("branchId"), json::optional<&R::name>("name"),
                           json::optional<&R::title>("title"), json::required<&R::sequence>("sequence"),
                           json::optional<&R::created_at>("createdAt"), json::optional<&R::updated_at>("updatedAt"),
                           json::optional<&R::pinned>("pinned"), json::optional<&R::archived>("archived"),
                           json::defaulted<&R::models>("models"), json::defaulted<&R::tool_names>("toolNames"),
                           json::optional<&R::status>("status"), json::optional<&R::error_message>("errorMessage"),
                           json::defaulted<&R::credit>("credit"), json::defaulted<&R::token_count>("tokenCount"),
                           json::optional<&R::extra>("extra"), json::optional<&R::folder_id>("folderId"));
}

const std::string& document() {
    static const std::string doc = [] {
        std::string out = "[";
        // The size is tested before a record is added, so the text ends up slightly over 2,097,152
        // bytes, by at most one record and its comma plus the closing bracket.
        for (int i = 0; out.size() < 2 * 1024 * 1024; ++i) {
            if (i) out += ",";
            // Doubled braces are fmt's escape for literal ones, and numbered arguments may repeat.
            // For i = 15 this gives msg-00000015, chat-000002 (15 / 7), br-0002 (15 % 13), pinned
            // true, credit 3.75, tokenCount 465 and score 0.15.
            out += fmt::format(
                R"({{"id":"msg-{0:08d}","chatId":"chat-{1:06d}","branchId":"br-{2:04d}","name":"Branch {2}",)"
                R"("title":"A conversation about topic number {0} with some \"quoted\" text","sequence":{0},)"
                R"("createdAt":{3},"updatedAt":{4},"pinned":{5},"archived":false,)"
                R"("models":["qwen-max","deepseek-r1"],"toolNames":["web_search","file_read","shell"],)"
                R"("status":"COMPLETED","errorMessage":null,"credit":{6},"tokenCount":{7},)"
                R"("extra":{{"lang":"zh","score":0.{0},"tags":["a","b"]}},"folderId":"fld-{1}"}})",
                i, i / 7, i % 13, 1714557630000LL + i, 1714557690000LL + i, i % 2 ? "true" : "false", i * 0.25,
                i * 31 % 4096);
        }
        out += "]";
        return out;
    }();
    return doc;
}

void BM_StrictReader_Records(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        // The root of this document is an array, so the target type is a vector of records with no
        // envelope around it.
        auto r = json::read_detailed<std::vector<CloudRecord>>(doc);
        if (!r) state.SkipWithError(r.error().text().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_StrictReader_Records)->Unit(benchmark::kMillisecond);

// Builds the whole document as a generic value, which makes this the like-for-like partner of
// BM_Nlohmann_Parse; the records benchmark fills typed members instead.
void BM_StrictReader_Value(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        auto r = json::parse_value_detailed(doc);
        if (!r) state.SkipWithError(r.error().text().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_StrictReader_Value)->Unit(benchmark::kMillisecond);

void BM_Nlohmann_Parse(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        auto v = nlohmann::json::parse(doc);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_Nlohmann_Parse)->Unit(benchmark::kMillisecond);

}  // namespace
