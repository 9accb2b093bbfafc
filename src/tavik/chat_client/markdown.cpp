/*
 * Colours a Markdown reply for the terminal while it is still arriving. `push` cleans each piece
 * when the sink is a terminal, then either passes it straight on or, when styled, collects it
 * until a line is complete, because a line's kind and its backtick pairs are known only from the
 * whole line. `render_line` picks the line's form and leaves the text inside to
 * `render_inline_code`, which in turn uses `render_links` outside code spans. `finish` must follow
 * the last `push`, or an unfinished last line stays unseen.
 */
#include "tavik/chat_client/markdown.hpp"

#include <cstring>

#include "tavik/text/unicode.hpp"

namespace tavik::chat_client {

namespace {

constexpr std::string_view kReset = "\033[0m";
constexpr std::string_view kCode = "\033[48;5;236;38;5;250m";
constexpr std::string_view kHeading[] = {"\033[1;34m", "\033[1;36m", "\033[1;32m"};
constexpr std::string_view kMarker = "\033[33m";
constexpr std::string_view kGrey = "\033[90m";
constexpr std::string_view kInlineCode = "\033[7m";
constexpr std::string_view kLink = "\033[4;34m";

// The code point starting at `s[i]` and its length in bytes; the text is valid UTF-8 (the stream
// decoded it), so a broken sequence only needs to be skipped safely.
char32_t md_code_point(std::string_view s, std::size_t i, std::size_t& len) {
    const auto b = static_cast<unsigned char>(s[i]);
    len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // A sequence cut off by the end of the text counts as one byte, so the caller moves on without
    // reading past the end.
    if (i + len > s.size()) {
        len = 1;
        return b;
    }
    if (len == 1) return b;
    // The mask strips the length bits of the lead byte. For C3 A9, `len` is 2 and the mask 0x1F,
    // leaving 3; shifted by 6 and joined with 0x29 it gives U+00E9.
    char32_t c = b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return c;
}

bool md_ends_link(char32_t c) { return c == '"' || c == '\'' || c == ')' || c == '>' || text::is_white_space(c); }

// The length of the marker "1. " / "12) " at the start of `t`, or 0.
std::size_t ordered_marker(std::string_view t) {
    std::size_t i = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    // Needs a digit first and room for two more characters: "12) x" stops at 2 and returns 4,
    // while "1." alone returns 0.
    if (i == 0 || i + 1 >= t.size()) return 0;
    if ((t[i] != '.' && t[i] != ')') || t[i + 1] != ' ') return 0;
    return i + 2;
}

// The heading level (1 to 3) of `t`, or 0.
int heading_level(std::string_view t) {
    std::size_t n = 0;
    while (n < t.size() && t[n] == '#') ++n;
    // A space must follow the marks: "## a" is level 2, but "#a", "####  a" and a lone "#" are
    // plain text.
    if (n < 1 || n > 3 || n >= t.size() || t[n] != ' ') return 0;
    return static_cast<int>(n);
}

}  // namespace

std::string render_links(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    while (true) {
        std::size_t a = text.find("http://");
        std::size_t b = text.find("https://");
        // `npos` is the largest value, so the minimum is the earlier link, or `npos` when neither
        // scheme occurs.
        std::size_t at = std::min(a, b);
        if (at == std::string_view::npos) {
            out.append(text);
            return out;
        }
        out.append(text.substr(0, at));
        std::size_t end = at;
        // Steps by whole code points so that wide Unicode spaces end a link too. The scheme holds
        // no ending character, so `end` always moves past `at` and the outer loop makes progress.
        while (end < text.size()) {
            std::size_t len = 1;
            char32_t c = md_code_point(text, end, len);
            if (md_ends_link(c)) break;
            end += len;
        }
        out += kLink;
        out.append(text.substr(at, end - at));
        out += kReset;
        text.remove_prefix(end);
    }
}

std::string render_inline_code(std::string_view text) {
    std::size_t ticks = 0;
    for (char c : text) ticks += c == '`';
    std::string out;
    out.reserve(text.size() + 16);
    // Backticks count as code only when their number on this text is even; with an odd number none
    // of them is treated as a pair.
    const bool paired = ticks >= 2 && ticks % 2 == 0;
    std::size_t index = 0;
    while (true) {
        std::size_t tick = text.find('`');
        std::string_view piece = text.substr(0, tick);
        // Splitting at the backticks puts code in the odd pieces: "a `b` c" gives "a ", "b", " c",
        // and only piece 1 is inverted. Links inside code stay unmarked.
        if (paired && index % 2 == 1) {
            out += kInlineCode;
            out += '`';
            out.append(piece);
            out += '`';
            out += kReset;
        } else {
            // The split removed the backtick before this piece; unpaired ones are put back as
            // plain text.
            if (!paired && index > 0) out += '`';
            out += render_links(piece);
        }
        if (tick == std::string_view::npos) return out;
        text.remove_prefix(tick + 1);
        ++index;
    }
}

// Appends to `out` instead of writing, so `push` can send several lines in one write. The branch
// order matters: inside a fence, a line that looks like a heading or table is still code.
void MarkdownStream::render_line(std::string_view line, bool with_line_feed, std::string& out) {
    std::string r;
    r.reserve(line.size() + 16);
    std::string_view t = text::trim_white_space_start(line);
    std::string_view lead = line.substr(0, line.size() - t.size());
    if (t.starts_with("```") || in_fence_) {
        r += kCode;
        r.append(line);
        r += kReset;
        // Switched after the line is drawn, so the opening and closing fence lines both get the
        // code colour.
        if (t.starts_with("```")) in_fence_ = !in_fence_;
    } else if (t.starts_with('|')) {
        std::string_view rest = line;
        while (true) {
            std::size_t bar = rest.find('|');
            // Each cell is rendered alone, so backticks pair up within a cell and never across a
            // bar.
            r += render_inline_code(rest.substr(0, bar));
            if (bar == std::string_view::npos) break;
            r += kGrey;
            r += '|';
            r += kReset;
            rest.remove_prefix(bar + 1);
        }
    } else if (int level = heading_level(t); level > 0) {
        r += kHeading[level - 1];
        // Headings skip inline rendering: a reset after a code span or link would end the
        // heading's colour midway.
        r.append(line);
        r += kReset;
    } else if (t.starts_with("> ") || t == ">") {
        r.append(lead);
        r += kGrey;
        r += '>';
        r += kReset;
        r += ' ';
        // A bare ">" has no text behind it, and taking `substr(2)` of it would be out of range.
        if (t.size() > 2) r += render_inline_code(t.substr(2));
    } else if (std::size_t marker = (t.starts_with("- ") || t.starts_with("* ") || t.starts_with("+ "))
                                        ? 2
                                        : ordered_marker(t);
               marker > 0) {
        r.append(lead);
        r += kMarker;
        r.append(t.substr(0, marker));
        r += kReset;
        r += render_inline_code(t.substr(marker));
    } else {
        r += render_inline_code(line);
    }
    if (with_line_feed) r += '\n';
    out += r;
}

Result<void> MarkdownStream::push(std::string_view piece) {
    std::string safe;
    if (sink_.terminal()) {
        // `piece` now views `safe`, which therefore has to live until the end of the function.
        safe = safe_.push(piece);
        piece = safe;
    }
    if (piece.empty()) return {};
    pushed_ = true;
    // Follows the cleaned text as received, even while its line still waits in `line_`.
    last_ = piece.back();
    if (!styled_) return sink_.write(piece);
    std::string out;
    while (true) {
        const void* lf = std::memchr(piece.data(), '\n', piece.size());
        if (!lf) break;
        std::size_t at = static_cast<const char*>(lf) - piece.data();
        // With nothing held over, the line is drawn straight from the piece. Otherwise its start
        // is in `line_`: after "a\nb" the "b" waits, and a following "c\n" draws "bc".
        if (line_.empty()) {
            render_line(piece.substr(0, at), true, out);
        } else {
            line_.append(piece.substr(0, at));
            std::string line = std::move(line_);
            line_.clear();
            render_line(line, true, out);
        }
        piece.remove_prefix(at + 1);
    }
    line_.append(piece);
    if (out.empty()) return {};
    return sink_.write(out);
}

Result<void> MarkdownStream::finish() {
    // A carriage return the reply ended with was no line end.
    if (std::string held = safe_.finish(); !held.empty()) {
        if (!styled_) {
            last_ = held.back();
            TRY(sink_.write(held));
        } else {
            line_ += held;
        }
    }
    if (!styled_) return {};
    std::string out;
    if (!line_.empty()) {
        std::string line = std::move(line_);
        line_.clear();
        // No line feed is added, since the reply did not send one.
        render_line(line, false, out);
    }
    // Written even when no text was held, so a styled reply always ends with the colours reset.
    out += kReset;
    return sink_.write(out);
}

}  // namespace tavik::chat_client
