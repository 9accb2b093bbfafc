/*
 * Runs the multipart reader over in-memory bodies cut into pieces of a chosen size. `read_form`
 * drives a whole form the way a handler would and flattens the parts and errors into strings,
 * which the first two tests compare with expected lists. The third test drives the reader by hand
 * to reach the skipping and draining paths, and the last checks the header value functions alone.
 */
#include "tavik/http/multipart.hpp"

#include <gtest/gtest.h>

#include "tavik/test_support/run_task.hpp"

namespace tavik::http {
namespace {

namespace asio = boost::asio;

// A body handed over in pieces of a chosen size, as a connection would.
class PieceBody final : public BodySource {
public:
    PieceBody(std::string bytes, std::size_t piece) : bytes_(std::move(bytes)), piece_(piece) {}
    asio::awaitable<std::expected<std::string, BodyError>> read_all(std::size_t) override {
        co_return std::unexpected(BodyError::Io);  // the form reader must not ask for it whole
    }
    asio::awaitable<std::expected<std::optional<std::string>, BodyError>> read_some() override {
        // The end is reported only by a call made after the last byte went out, so a reader needs
        // one more call to learn of it.
        if (pos_ >= bytes_.size()) co_return std::optional<std::string>{};
        // `substr` stops at the end of the text, so the last piece may be shorter. `piece_` must
        // not be 0, or `pos_` would never move and empty pieces would come forever.
        std::string piece = bytes_.substr(pos_, piece_);
        pos_ += piece.size();
        co_return std::optional<std::string>(std::move(piece));
    }
    // Bytes not yet handed out; 0 shows that the reader took the body to its end.
    std::size_t left() const { return bytes_.size() - pos_; }

private:
    std::string bytes_;
    std::size_t piece_;
    std::size_t pos_ = 0;
};

// Every part as "name|filename|content type|content", or the error where reading stopped.
asio::awaitable<std::vector<std::string>> read_form(std::shared_ptr<BodySource> body, std::size_t limit) {
    // The boundary is fixed, so each body given to this function must use "--BB".
    MultipartReader form(std::move(body), "BB", limit);
    std::vector<std::string> out;
    for (;;) {
        auto part = co_await form.next_part();
        if (!part) {
            out.push_back("next: " + part.error().message());
            co_return out;
        }
        if (!*part) co_return out;
        const FormPart& p = **part;
        auto content = co_await form.read_content();
        if (!content) {
            out.push_back("content: " + content.error().message());
            // Goes on after a content error so that the following `next_part` is recorded too,
            // which shows that the reader stays failed.
            continue;
        }
        out.push_back(p.name.value_or("-") + "|" + p.filename.value_or("-") + "|" + p.content_type.value_or("-") + "|" +
                      *content);
    }
}

// Holds the awkward cases together: a preamble, escaped quotes in a file name, content with a near
// match of the boundary, blanks after a boundary, an unquoted name, content whose spaces must
// survive, a part without head lines, and an epilogue.
const std::string kForm =
    "preamble\r\n"
    "--BB\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"a \\\"q\\\".txt\"\r\n"
    "Content-Type: Text/Plain; Charset=UTF-8\r\n"
    "\r\n"
    "line one\r\n--B not yet\r\n"
    "--BB  \r\n"
    "content-disposition: form-data; name=folderId\r\n"
    "\r\n"
    " 42 \r\n"
    "--BB\r\n"
    "\r\n"
    "no head\r\n"
    "--BB--\r\n"
    "epilogue";

TEST(Multipart, PartsWhateverThePieceSize) {
    const std::vector<std::string> want = {
        "file|a \"q\".txt|text/plain; charset=UTF-8|line one\r\n--B not yet",
        "folderId|-|-| 42 ",
        "-|-|-|no head",
    };
    // Pieces of 1 byte split every delimiter and CRLF across reads, while 4096 delivers the whole
    // form at once; the result must be the same.
    for (std::size_t piece : {1u, 2u, 3u, 5u, 7u, 64u, 4096u}) {
        auto got = test_support::run_task(read_form(std::make_shared<PieceBody>(kForm, piece), 2'097'152));
        EXPECT_EQ(got, want) << "pieces of " << piece;
    }
}

TEST(Multipart, Failures) {
    const std::string big(3000, 'z');
    const std::string err = std::string(kMultipartError);
    struct Case {
        const char* what;
        std::string body;
        std::vector<std::string> want;
    } cases[] = {
        {"file part over the limit",
         "--BB\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n" + big + "\r\n--BB--\r\n",
         {"content: " + err, "next: " + err}},
        {"no closing boundary",
         "--BB\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nxyz",
         {"content: " + err, "next: " + err}},
        {"no boundary at all", "just text", {"next: " + err}},
        {"garbage after a boundary", "--BB!!\r\n\r\nx\r\n--BB--", {"next: " + err}},
        {"head line without colon", "--BB\r\nbroken\r\n\r\nx\r\n--BB--", {"next: " + err}},
        {"empty form", "--BB--\r\n", {}},
    };
    for (const auto& c : cases) {
        auto got = test_support::run_task(read_form(std::make_shared<PieceBody>(c.body, 100), 2048));
        EXPECT_EQ(got, c.want) << c.what;
    }
}

TEST(Multipart, LimitCountsEveryByteAndDrainReadsTheRest) {
    // The body is 5117 bytes, which makes nine pieces of 512 and a last one of 509.
    const std::string body = "--BB\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n" + std::string(5000, 'z') +
                             "\r\n--BB\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nok\r\n--BB--\r\n";
    auto source = std::make_shared<PieceBody>(body, 512);
    // The coroutine reaches `source` through the lambda object, so the lambda is kept in a
    // variable that lives until the run is over.
    auto run = [&]() -> asio::awaitable<std::string> {
        MultipartReader form(source, "BB", 4096);
        auto first = co_await form.next_part();
        if (!first || !*first) co_return "no first part";
        // Eight pieces make exactly 4096 bytes and still pass; the ninth brings the count to 4608
        // and fails the skip. The last 509 bytes are then left for `drain`.
        auto second = co_await form.next_part();  // skipping the big part crosses the limit
        if (second) co_return "second part read";
        const bool drained = co_await form.drain(1 << 20);
        std::string outcome = drained ? second.error().message() : "not drained";
        co_return outcome;
    };
    EXPECT_EQ(test_support::run_task(run()), kMultipartError);
    // The failed reader alone would have left bytes behind, so 0 proves that `drain` read on past
    // the limit.
    EXPECT_EQ(source->left(), 0u);
}

TEST(Multipart, BoundaryAndMediaTypes) {
    EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=abc"), "abc");
    EXPECT_EQ(multipart_boundary("Multipart/Form-Data; charset=x; BOUNDARY=\"a b\""), "a b");
    EXPECT_EQ(multipart_boundary("multipart/form-data"), std::nullopt);
    // An empty boundary counts as none, since the delimiter would then be a bare "--".
    EXPECT_EQ(multipart_boundary("multipart/form-data; boundary="), std::nullopt);
    EXPECT_EQ(multipart_boundary("application/json; boundary=x"), std::nullopt);
    EXPECT_EQ(multipart_boundary(std::nullopt), std::nullopt);

    EXPECT_EQ(normalize_media_type("Application/Octet-Stream"), "application/octet-stream");
    // Blanks around the type and the parameter go, while the quotes and the case of the value
    // stay.
    EXPECT_EQ(normalize_media_type(" text/plain ;Charset=\"UTF-16LE\" "), "text/plain; charset=\"UTF-16LE\"");
    EXPECT_EQ(normalize_media_type("text"), std::nullopt);
    // One parameter without '=' rejects the whole value; the type before it is not salvaged.
    EXPECT_EQ(normalize_media_type("text/plain; charset"), std::nullopt);
    EXPECT_EQ(normalize_media_type("te xt/plain"), std::nullopt);
}

}  // namespace
}  // namespace tavik::http
