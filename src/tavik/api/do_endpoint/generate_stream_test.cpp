/*
 * Checks the stream reader against scripted reply bodies, and the request builder against exact
 * JSON text. read_generation feeds a ChunkBody to a GenerateStream, drains it inside a coroutine
 * and turns the items into strings with describe, so a case is just a list of chunks and a list of
 * expected strings. The first test covers how lines and events are read, the second the endings
 * that also log a warning.
 */
#include "tavik/api/do_endpoint/generate_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavik/json/writer.hpp"
#include "tavik/test_support/log_capture.hpp"
#include "tavik/test_support/run_task.hpp"

namespace tavik::api::do_endpoint {
namespace {

namespace asio = boost::asio;

// A reply body of fixed chunks, optionally failing after the last one.
class ChunkBody final : public net::HttpStream {
public:
    ChunkBody(std::vector<std::string> chunks, bool fail_at_end) : chunks_(std::move(chunks)), fail_(fail_at_end) {}
    int status() const override { return 200; }
    const std::vector<net::HttpHeader>& headers() const override { return headers_; }
    asio::awaitable<Result<std::optional<std::string>>> next() override {
        // Once the chunks are used up at_ stays at their count, so further calls repeat the same
        // ending, an error or an empty optional.
        if (at_ < chunks_.size()) co_return std::optional<std::string>(chunks_[at_++]);
        if (fail_) co_return fail("connection reset");
        co_return std::optional<std::string>();
    }
    void cancel() override {}

private:
    std::vector<std::string> chunks_;
    std::size_t at_ = 0;
    bool fail_;
    std::vector<net::HttpHeader> headers_;
};

// The event name of a delta is left out of the text, which is why read_generation checks it
// separately.
std::string describe(const GenItem& item) {
    if (const auto* d = std::get_if<GenDelta>(&item)) return "delta " + d->event.data;
    if (const auto* c = std::get_if<GenCompleted>(&item)) return "completed " + c->text;
    return "failed " + std::get<GenFailed>(item).message;
}

std::vector<std::string> read_generation(std::vector<std::string> chunks, bool fail_at_end = false) {
    // The lambda captures nothing: the chunks and the flag are parameters, so they live in the
    // coroutine's own frame across its suspensions.
    return test_support::run_task(
        [](std::vector<std::string> chunks, bool fail_at_end) -> asio::awaitable<std::vector<std::string>> {
            GenerateStream gen(std::make_unique<ChunkBody>(std::move(chunks), fail_at_end));
            std::vector<std::string> out;
            while (true) {
                auto reading = gen.next();
                auto item = co_await std::move(reading);
                if (!item) break;
                if (const auto* d = std::get_if<GenDelta>(&*item)) {
                    EXPECT_EQ(d->event.event, "gen_delta");
                }
                out.push_back(describe(*item));
            }
            // By now finish has released the body, so this call must return from the ended_ check
            // alone.
            auto again = gen.next();
            EXPECT_FALSE(co_await std::move(again)) << "an ended stream stays ended";
            co_return out;
        }(std::move(chunks), fail_at_end));
}

// Puts a chunk boundary after each byte, so line feeds, prefixes and the three bytes of one
// character all arrive apart.
std::vector<std::string> bytewise(std::string_view body) {
    std::vector<std::string> out;
    for (char c : body) out.emplace_back(1, c);
    return out;
}

const std::string kEnded = "failed generate stream ended without COMPLETED";

TEST(GenerateStream, ReadsTheCloudsEvents) {
    // The second STREAMING event has two data lines: they give two deltas and are not joined, and
    // the empty delta still counts as an item.
    const std::string body =
        "event: STREAMING\ndata: {\"delta\":\"ab\"}\n\n"
        "event: STREAMING\ndata: {\"delta\":\"\xe4\xb8\xad\"}\ndata: {\"delta\":\"\"}\n\n"
        "event: COMPLETED\ndata: {\"status\":\"done\"}\n\n";
    const std::vector<std::string> whole = {"delta {\"delta\":\"ab\"}", "delta {\"delta\":\"中\"}",
                                            "delta {\"delta\":\"\"}", "completed {\"status\":\"done\"}"};
    struct Case {
        const char* what;
        std::vector<std::string> chunks;
        std::vector<std::string> items;
    };
    // Ends after two of the three bytes of 中 (E4 B8 AD); the next chunk starts with the AD.
    // Decoding by chunk instead of by line would damage the character.
    const std::string split_char = "event: STREAMING\ndata: {\"delta\":\"\xe4\xb8";
    // In the "names are exact" case only "d" gets through. "orphan" has no event name yet,
    // "completed" is in the wrong case, "a" follows an empty line, and "event :STREAMING" lacks
    // the exact prefix, so "b" has no name either. "Data:" is not a data line, the delta 5 is not
    // a string, and "not json" does not parse. The indented event line does count, because lines
    // are trimmed first.
    const std::vector<Case> cases = {
        {"one chunk", {body}, whole},
        {"one byte at a time", bytewise(body), whole},
        {"CRLF lines",
         {"event: STREAMING\r\ndata: {\"delta\":\"x\"}\r\n\r\nevent: COMPLETED\r\ndata: raw text \r\n"},
         {"delta {\"delta\":\"x\"}", "completed raw text"}},
        {"a character split between chunks",
         {split_char, "\xad\"}\n\nevent: COMPLETED\ndata:\n"},
         {"delta {\"delta\":\"中\"}", "completed "}},
        {"nothing after the completion",
         {"event: COMPLETED\ndata: {}\n\nevent: STREAMING\ndata: {\"delta\":\"late\"}\n\n"},
         {"completed {}"}},
        {"names are exact, data before any event and after an empty line count for nothing",
         {"data: {\"delta\":\"orphan\"}\nevent: completed\ndata: {}\n\nevent: STREAMING\n\ndata: {\"delta\":\"a\"}\n"
          "event :STREAMING\ndata: {\"delta\":\"b\"}\nevent: STREAMING\nData: {\"delta\":\"c\"}\n"
          "  event: STREAMING\n  data: {\"delta\":5}\ndata: not json\ndata: {\"delta\":\"d\"}\n"},
         {"delta {\"delta\":\"d\"}", kEnded}},
        {"the cloud's failure", {"event: FAILED\ndata: {\"message\":\"quota\"}\n"}, {"failed quota"}},
        {"a failure without a text message", {"event: FAILED\ndata: {\"message\":5}\n"}, {"failed generate failed"}},
        {"a failure with an empty message", {"event: FAILED\ndata: {\"message\":\"\"}\n"}, {"failed "}},
        {"a body that ends early",
         {"event: STREAMING\ndata: {\"delta\":\"a\"}\n\nevent: COMP"},
         {"delta {\"delta\":\"a\"}", kEnded}},
    };
    for (const auto& c : cases) EXPECT_EQ(read_generation(c.chunks), c.items) << c.what;
}

TEST(GenerateStream, ReadFailuresAndOverlongLinesEndItWithAWarning) {
    struct Case {
        const char* what;
        std::vector<std::string> chunks;
        bool fail_at_end;
        std::string error;
    };
    const std::string nine_mib(9 * 1024 * 1024, 'x');
    // The two 9 MiB cases reach different checks. In pieces, 6 + 5242880 bytes still fit under
    // 8388608, and the last piece makes an unfinished line of 9437190 bytes, caught before the
    // next read. In one chunk the feed is present, so the cut line itself is measured, and the
    // COMPLETED behind it must not be reached.
    const std::vector<Case> cases = {
        {"a read error", {"event: STREAMING\ndata: {\"delta\":\"a\"}\n"}, true, "connection reset"},
        {"a 9 MiB line in pieces",
         {"event: STREAMING\ndata: ", nine_mib.substr(0, 5 << 20), nine_mib.substr(5 << 20)},
         false,
         "line longer than 8388608 bytes"},
        {"a 9 MiB line in one chunk",
         {"data: " + nine_mib + "\nevent: COMPLETED\ndata: {}\n"},
         false,
         "line longer than 8388608 bytes"},
    };
    for (const auto& c : cases) {
        test_support::LogCapture log;
        const auto items = read_generation(c.chunks, c.fail_at_end);
        ASSERT_FALSE(items.empty()) << c.what;
        // All three cases give the reader the same message; the actual cause appears only in the
        // log line checked below.
        EXPECT_EQ(items.back(), kEnded) << c.what;
        log.finish();
        const auto warned = log.lines_with("generate stream read error");
        // Stops the test here on a wrong count, since warned[0] is read next.
        ASSERT_EQ(warned.size(), 1u) << c.what;
        EXPECT_NE(warned[0].find("WARN"), std::string::npos);
        EXPECT_NE(warned[0].find(c.error), std::string::npos) << warned[0];
    }
}

TEST(GenerateStream, GenerationRequest) {
    EXPECT_EQ(json::write_compact(generation_request("42", "make it", std::nullopt)),
              R"({"appId":"42","content":"make it","includeCurrent":false})");
    // An empty model must produce the same text as no model at all.
    EXPECT_EQ(json::write_compact(generation_request("42", "make it", std::string())),
              R"({"appId":"42","content":"make it","includeCurrent":false})");
    EXPECT_EQ(json::write_compact(generation_request("42", "make it", std::string("m1"))),
              R"({"appId":"42","content":"make it","includeCurrent":false,"model":"m1"})");
}

}  // namespace
}  // namespace tavik::api::do_endpoint
