/*
 * Turns a multipart/form-data body into parts without needing it whole in memory first. `pull`
 * appends body pieces to `buf_` and counts them, while `next_part` and `read_content` look for
 * boundaries there and erase what they have consumed. `at_` records where the front of `buf_`
 * stands in the form and so decides what each call may do; `Failed` is final for both. The free
 * functions parse parameterised header values through `split_params`, which part heads use too.
 */
#include "tavik/http/multipart.hpp"

#include <vector>

#include "tavik/text/ascii.hpp"

namespace tavik::http {

namespace asio = boost::asio;

namespace {

// A part's head beyond this is no head a browser sends.
constexpr std::size_t kMaxPartHead = 16 * 1024;

// An empty string is no token, so a missing name or subtype, as in "=x" or "text/", is rejected by
// the callers.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!text::is_token_char(c)) return false;
    return true;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // `std::tolower` is undefined for negative values, which a plain `char` above 127 may be,
    // hence the cast to unsigned first.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

struct Param {
    std::string name;   // lower case
    std::string raw;    // as sent, quotes included
    std::string value;  // unquoted, escapes resolved
};

// "type; a=1; b=\"x y\"": the leading text and the parameters after it; nullopt when they do
// not parse.
std::optional<std::pair<std::string_view, std::vector<Param>>> split_params(std::string_view v) {
    // For `text/plain; Charset="x y"` the lead is `text/plain` and the one parameter has name
    // `charset`, raw `"x y"` with its quotes and value `x y`. The lead is a view into the caller's
    // text and must not outlive it; the parameters own their strings.
    v = text::trim(v, text::kOws);
    // `i` stands on the ';' before the next parameter, or is npos when none is left; npos also
    // makes the `substr` below take the whole text.
    std::size_t i = v.find(';');
    std::string_view lead = text::trim(v.substr(0, i), text::kOws);
    std::vector<Param> params;
    while (i != std::string_view::npos && i < v.size()) {
        ++i;  // the ';'
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
        if (i >= v.size()) break;  // a trailing ';'
        const std::size_t eq = v.find('=', i);
        if (eq == std::string_view::npos) return std::nullopt;
        std::string_view name = text::trim(v.substr(i, eq - i), text::kOws);
        if (!is_token(name)) return std::nullopt;
        std::size_t j = eq + 1;
        while (j < v.size() && (v[j] == ' ' || v[j] == '\t')) ++j;
        Param p{lower(name), {}, {}};
        if (j < v.size() && v[j] == '"') {
            std::size_t k = j + 1;
            bool closed = false;
            for (; k < v.size(); ++k) {
                // An escaped character is taken literally, so `\"` does not end the value. A
                // backslash as the very last character has nothing to escape; it is kept, and the
                // value then fails as unclosed.
                if (v[k] == '\\' && k + 1 < v.size()) {
                    p.value.push_back(v[++k]);
                } else if (v[k] == '"') {
                    closed = true;
                    break;
                } else {
                    p.value.push_back(v[k]);
                }
            }
            if (!closed) return std::nullopt;
            p.raw = std::string(v.substr(j, k + 1 - j));
            // The search starts behind the closing quote, so a ';' inside the quotes does not
            // split the value. Only blanks may stand between the quote and the next ';' or the
            // end.
            i = v.find(';', k + 1);
            if (i != std::string_view::npos && !text::trim(v.substr(k + 1, i - k - 1), text::kOws).empty())
                return std::nullopt;
            if (i == std::string_view::npos && !text::trim(v.substr(k + 1), text::kOws).empty()) return std::nullopt;
        } else {
            i = v.find(';', j);
            std::string_view value = text::trim(
                v.substr(j, i == std::string_view::npos ? std::string_view::npos : i - j), text::kOws);
            p.raw = std::string(value);
            p.value = std::string(value);
        }
        params.push_back(std::move(p));
    }
    return std::pair{lead, std::move(params)};
}

}  // namespace

std::optional<std::string> multipart_boundary(std::optional<std::string_view> content_type) {
    if (!content_type) return std::nullopt;
    auto split = split_params(*content_type);
    if (!split || !text::iequals(split->first, "multipart/form-data")) return std::nullopt;
    // The first non-empty boundary wins. The unquoted `value` is used because the body carries the
    // boundary without the quotes.
    for (const auto& p : split->second)
        if (p.name == "boundary" && !p.value.empty()) return p.value;
    return std::nullopt;
}

std::optional<std::string> normalize_media_type(std::string_view value) {
    auto split = split_params(value);
    if (!split) return std::nullopt;
    const std::string_view essence = split->first;
    const std::size_t slash = essence.find('/');
    if (slash == std::string_view::npos || !is_token(essence.substr(0, slash)) || !is_token(essence.substr(slash + 1)))
        return std::nullopt;
    std::string out = lower(essence);
    for (const auto& p : split->second) {
        // `charset=` has an empty raw text and spoils the whole type, while `charset=""` passes,
        // since its raw text is the two quotes.
        if (p.raw.empty()) return std::nullopt;
        out += "; " + p.name + "=" + p.raw;
    }
    return out;
}

MultipartReader::MultipartReader(std::shared_ptr<BodySource> body, std::string boundary, std::size_t limit)
    : body_(std::move(body)), dash_boundary_("--" + boundary), limit_(limit) {}

asio::awaitable<bool> MultipartReader::pull() {
    if (body_ended_ || at_ == At::Failed) co_return false;
    // A missing body source counts as a body that has already ended.
    if (!body_) {
        body_ended_ = true;
        co_return false;
    }
    auto got = co_await body_->read_some();
    if (!got) {
        at_ = At::Failed;
        co_return false;
    }
    if (!*got) {
        body_ended_ = true;
        co_return false;
    }
    // The count covers the whole body, not one part, and is checked before the append, so the
    // piece that crosses the limit never enters `buf_`. A body of exactly `limit_` bytes passes.
    total_ += (*got)->size();
    if (total_ > limit_) {
        at_ = At::Failed;
        co_return false;
    }
    buf_ += **got;
    co_return true;
}

asio::awaitable<Result<std::string>> MultipartReader::read_content() {
    // Content can be read once per part and only after `next_part` gave its head; a call at any
    // other point puts the reader into `Failed` for good.
    if (at_ != At::Content) {
        at_ = At::Failed;
        co_return fail(std::string(kMultipartError));
    }
    // The CRLF before a boundary belongs to the delimiter, not to the content, so a part does not
    // end with a stray line break.
    const std::string delimiter = "\r\n" + dash_boundary_;
    std::string content;
    for (;;) {
        if (auto pos = buf_.find(delimiter); pos != std::string::npos) {
            content.append(buf_, 0, pos);
            buf_.erase(0, pos + delimiter.size());
            at_ = At::Delimiter;
            co_return content;
        }
        // All but a tail that may be the start of the delimiter is content.
        if (buf_.size() >= delimiter.size()) {
            // With boundary "BB" the delimiter is 6 bytes, so 5 stay back: of "abc\r\n--B" the
            // "abc" becomes content and "\r\n--B" waits for the next piece to show whether a
            // boundary follows.
            const std::size_t keep = delimiter.size() - 1;
            content.append(buf_, 0, buf_.size() - keep);
            buf_.erase(0, buf_.size() - keep);
        }
        // A body that ends before the delimiter fails the part rather than passing off cut content
        // as complete.
        if (!co_await pull()) {
            at_ = At::Failed;
            co_return fail(std::string(kMultipartError));
        }
    }
}

asio::awaitable<Result<std::optional<FormPart>>> MultipartReader::next_part() {
    const auto failed = [this] {
        at_ = At::Failed;
        return fail(std::string(kMultipartError));
    };
    if (at_ == At::Failed) co_return failed();
    if (at_ == At::End) co_return std::optional<FormPart>{};
    if (at_ == At::Content) {
        // Reading and discarding the content leaves `at_` at `Delimiter`, just behind the next
        // boundary. The skipped bytes count against the limit as well.
        auto skipped = co_await read_content();
        if (!skipped) co_return std::unexpected(std::move(skipped).error());
    }
    if (at_ == At::Start) {
        // A preamble before the first boundary is allowed and dropped.
        for (;;) {
            // Only the first boundary may stand without a CRLF before it, and only at the very
            // start of the body.
            if (buf_.starts_with(dash_boundary_)) {
                buf_.erase(0, dash_boundary_.size());
                break;
            }
            if (auto pos = buf_.find("\r\n" + dash_boundary_); pos != std::string::npos) {
                buf_.erase(0, pos + 2 + dash_boundary_.size());
                break;
            }
            if (!co_await pull()) co_return failed();
        }
        at_ = At::Delimiter;
    }
    // Just after a boundary: "--" closes the form; otherwise padding, CRLF, then the head.
    while (buf_.size() < 2)
        if (!co_await pull()) co_return failed();
    // Needs the two bytes awaited above, as a lone "-" would not tell. Whatever follows the
    // closing boundary is dropped, and later calls give nullopt again.
    if (buf_.starts_with("--")) {
        at_ = At::End;
        buf_.clear();
        co_return std::optional<FormPart>{};
    }
    std::size_t head_start;
    for (;;) {
        std::size_t i = 0;
        while (i < buf_.size() && (buf_[i] == ' ' || buf_[i] == '\t')) ++i;
        // Decides only once two bytes follow the padding, since a CR may arrive without its LF.
        // Anything but CRLF there fails the form.
        if (i + 2 <= buf_.size()) {
            if (buf_.compare(i, 2, "\r\n") != 0) co_return failed();
            head_start = i + 2;
            break;
        }
        if (buf_.size() > kMaxPartHead || !co_await pull()) co_return failed();
    }
    for (;;) {
        // A head without lines is an empty line at once.
        if (buf_.size() >= head_start + 2 && buf_.compare(head_start, 2, "\r\n") == 0) {
            buf_.erase(0, head_start + 2);
            at_ = At::Content;
            co_return std::optional<FormPart>(FormPart{});
        }
        if (auto end = buf_.find("\r\n\r\n", head_start); end != std::string::npos) {
            // `part` owns copies of what it needs, so the bytes that `head` views may be erased
            // afterwards but not before.
            auto part = parse_head(std::string_view(buf_).substr(head_start, end - head_start));
            if (!part) co_return failed();
            buf_.erase(0, end + 4);
            at_ = At::Content;
            co_return std::optional<FormPart>(std::move(*part));
        }
        if (buf_.size() - head_start > kMaxPartHead || !co_await pull()) co_return failed();
    }
}

Result<FormPart> MultipartReader::parse_head(std::string_view head) {
    FormPart part;
    while (!head.empty()) {
        const std::size_t eol = head.find("\r\n");
        std::string_view line = head.substr(0, eol);
        head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon)))
            return fail(std::string(kMultipartError));
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = text::trim(line.substr(colon + 1), text::kOws);
        // Headers other than these two are ignored once their line has parsed, and a repeated one
        // overwrites the earlier value. A malformed Content-Disposition fails the form, while a
        // malformed Content-Type only leaves `content_type` unset.
        if (text::iequals(name, "content-disposition")) {
            auto split = split_params(value);
            if (!split) return fail(std::string(kMultipartError));
            for (auto& p : split->second) {
                if (p.name == "name")
                    part.name = std::move(p.value);
                else if (p.name == "filename")
                    part.filename = std::move(p.value);
            }
        } else if (text::iequals(name, "content-type")) {
            part.content_type = normalize_media_type(value);
        }
    }
    return part;
}

asio::awaitable<bool> MultipartReader::drain(std::size_t max) {
    // Reads the source directly instead of through `pull`, so it still works after the reader has
    // failed at its limit, and what it drops is counted against `max` alone.
    if (!body_ || body_ended_) co_return true;
    std::size_t dropped = 0;
    for (;;) {
        auto got = co_await body_->read_some();
        if (!got) co_return false;
        if (!*got) {
            body_ended_ = true;
            co_return true;
        }
        dropped += (*got)->size();
        if (dropped > max) co_return false;
    }
}

}  // namespace tavik::http
