#pragma once
// A multipart/form-data body read part by part as it arrives, every byte (boundaries and part
// heads included) counted against a limit:
//
//     MultipartReader form(req.body_source, *boundary, kBodyLimit);
//     while (true) {
//         auto part = co_await form.next_part();        // Result<optional<FormPart>>
//         if (!part) ...;                                // "Error parsing `multipart/form-data` request"
//         if (!*part) break;                             // the closing boundary
//         auto bytes = co_await form.read_content();     // the part's whole content
//     }
//
// Crossing the limit fails the read in progress, and the reader stays failed: every later call
// fails the same way. Whatever went wrong, the message is the one above; a part's content is
// never longer than the limit.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"
#include "tavik/http/message.hpp"

namespace tavik::http {

inline constexpr std::string_view kMultipartError = "Error parsing `multipart/form-data` request";

struct FormPart {
    std::optional<std::string> name;
    std::optional<std::string> filename;
    // The part's Content-Type with type, subtype and parameter names in lower case and the
    // parameter values as sent; none when absent or not parseable.
    std::optional<std::string> content_type;
};

// The boundary parameter of a multipart/form-data content type.
std::optional<std::string> multipart_boundary(std::optional<std::string_view> content_type);

// A media type normalised as above ("Text/Plain; Charset=UTF-8" → "text/plain; charset=UTF-8").
std::optional<std::string> normalize_media_type(std::string_view value);

class MultipartReader {
public:
    MultipartReader(std::shared_ptr<BodySource> body, std::string boundary, std::size_t limit);

    // The next part's head; nullopt after the closing boundary. The rest of the current part,
    // if it was not read, is skipped first.
    boost::asio::awaitable<Result<std::optional<FormPart>>> next_part();
    // The current part's content.
    boost::asio::awaitable<Result<std::string>> read_content();
    // Reads what is left of the body and drops it, up to `max` more bytes; false when the body
    // did not end within them (or could not be read).
    boost::asio::awaitable<bool> drain(std::size_t max);

private:
    enum class At : std::uint8_t { Start, Content, Delimiter, End, Failed };

    // Appends the next piece of the body to `buf_`; false at the body's end or on failure
    // (the limit, a read error: `at_` is then Failed).
    boost::asio::awaitable<bool> pull();
    Result<FormPart> parse_head(std::string_view head);

    std::shared_ptr<BodySource> body_;
    std::string dash_boundary_;  // "--" + boundary
    std::size_t limit_;
    std::size_t total_ = 0;
    bool body_ended_ = false;
    std::string buf_;
    At at_ = At::Start;
};

}  // namespace tavik::http
