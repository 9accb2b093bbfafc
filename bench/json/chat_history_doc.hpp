#pragma once
// A cloud reply as the daemon reads it when a chat's history is loaded: the `Resp` envelope
// around a page of messages. Made up, but with what real ones carry: Chinese, accented and emoji
// text (some of it as \u escapes, surrogate pairs included), long multi-paragraph answers with
// code, tool calls whose arguments are JSON text inside a string, tool results, usage figures.
// Deterministic, so that every run measures the same bytes.

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tavik::bench {

namespace chat_doc_detail {

// xorshift: the same sequence on every machine.
struct Rng {
    std::uint64_t s = 0x9E3779B97F4A7C15ull;
    std::uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

// Pieces of message text, already in their JSON-escaped form.
constexpr std::string_view kPhrases[] = {
    "Here is how the pipeline fits together. ",
    "请帮我把这段代码改成异步的版本，并解释一下为什么这样更快。",
    "\\u4f60\\u597d\\uff0c\\u8fd9\\u662f\\u4e00\\u4e2a\\u6d4b\\u8bd5\\u3002",
    "Résumé of the café meeting: naïve estimates were too low. ",
    "The function returns \\\"ok\\\" when the file exists, otherwise it raises. ",
    "\\ud83d\\ude80 Deployed! \\ud83c\\udf89 ",
    "第一步：读取配置文件；第二步：校验字段；第三步：写回磁盘。",
    "```python\\nimport asyncio\\n\\nasync def main():\\n    await asyncio.sleep(1)\\n```\\n",
    "Path: C:\\\\Users\\\\dev\\\\project\\\\src\\\\main.rs, line 42. ",
    "Tabs\\tand\\tnewlines\\nare escaped in the stored text.\\n\\n",
    "Die Größe der Datei überschreitet das Limit von 2 MiB. ",
    "\\u003cdiv class=\\u0022note\\u0022\\u003eHTML-safe escapes\\u003c/div\\u003e ",
    "😀 Thanks, that worked perfectly! ",
    "Сейчас проверю логи сервера и вернусь с ответом. ",
};

constexpr std::string_view kModels[] = {"qwen-max", "deepseek-r1", "gpt-4o", "claude-sonnet"};
constexpr std::string_view kTools[] = {"web_search", "file_read", "shell", "python_exec", "image_gen"};

inline void append_text(std::string& out, Rng& rng, std::size_t min_bytes) {
    const std::size_t start = out.size();
    while (out.size() - start < min_bytes) out += kPhrases[rng.below(std::size(kPhrases))];
}

inline void append_tool_call(std::string& out, Rng& rng, int msg, int k) {
    auto tool = kTools[rng.below(std::size(kTools))];
    out += fmt::format(R"({{"id":"call_{:06d}_{}","type":"function","function":{{"name":"{}","arguments":)", msg, k,
                       tool);
    // Arguments are JSON text inside a string, as the models produce them.
    out += fmt::format(
        R"("{{\"query\":\"{}\",\"options\":{{\"limit\":{},\"lang\":\"zh-CN\",\"filters\":[\"recent\",\"\\u7f51\\u9875\"]}},\"path\":\"/home/dev/notes/{}.md\"}}")",
        kPhrases[rng.below(4)].substr(0, 24), rng.below(50), msg);
    out += "}}";
}

inline void append_message(std::string& out, Rng& rng, int i) {
    const bool assistant = i % 2 == 1;
    out += fmt::format(R"({{"id":"msg_{:08d}","chatId":"chat_4242","parentId":{},"role":"{}","content":")", i,
                       i ? fmt::format(R"("msg_{:08d}")", i - 1) : std::string("null"),
                       assistant ? "assistant" : "user");
    // Users write a line or two; answers run to several kilobytes.
    append_text(out, rng, assistant ? 1500 + rng.below(6000) : 60 + rng.below(300));
    out += fmt::format(R"(","createdAt":{},"model":{},)", 1714557630000LL + i * 1375LL,
                       assistant ? fmt::format(R"("{}")", kModels[rng.below(std::size(kModels))]) : "null");
    if (assistant && rng.below(3) == 0) {
        out += R"("toolCalls":[)";
        const int calls = 1 + static_cast<int>(rng.below(3));
        for (int k = 0; k < calls; ++k) {
            if (k) out += ',';
            append_tool_call(out, rng, i, k);
        }
        out += R"(],"toolResults":[)";
        for (int k = 0; k < calls; ++k) {
            if (k) out += ',';
            out += fmt::format(R"({{"toolCallId":"call_{:06d}_{}","isError":{},"content":[{{"type":"text","text":")", i,
                               k, rng.below(10) == 0 ? "true" : "false");
            append_text(out, rng, 200 + rng.below(800));
            out += R"("}]})";
        }
        out += "],";
    } else {
        out += R"("toolCalls":null,"toolResults":null,)";
    }
    out += fmt::format(
        R"("usage":{{"promptTokens":{},"completionTokens":{},"cost":{}}},"status":"COMPLETED","pinned":{}}})",
        100 + rng.below(8000), assistant ? rng.below(4000) : 0, static_cast<double>(rng.below(100000)) / 1e4,
        rng.below(20) == 0 ? "true" : "false");
}

}  // namespace chat_doc_detail

// About `min_bytes` of reply (it ends after the message that passes the figure).
inline std::string chat_history_reply(std::size_t min_bytes = 2 * 1024 * 1024) {
    using namespace chat_doc_detail;
    Rng rng;
    std::string out;
    out.reserve(min_bytes + 16 * 1024);
    out += R"({"success":true,"data":{"chatId":"chat_4242","title":"性能分析 / perf review \ud83d\udcc8","messages":[)";
    for (int i = 0; out.size() < min_bytes; ++i) {
        if (i) out += ',';
        append_message(out, rng, i);
    }
    out += R"(],"hasMore":true,"nextCursor":"c_7f3a9"},"timestamp":1714557699123,"errorMessage":null,)"
           R"("requestId":"req-5d1e0c2b-9a7f-4e55-8c1d-0b6f2a9e4d31","errorCode":0})";
    return out;
}

}  // namespace tavik::bench
