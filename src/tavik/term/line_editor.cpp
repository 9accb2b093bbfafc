#include "tavik/term/line_editor.hpp"

#include <cstdint>
#include <utility>

namespace tavik::term {

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The code point of one UTF-8 sequence (a broken one counts as one column, like any other).
std::uint32_t code_point(std::string_view bytes) {
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80 || bytes.size() == 1) return lead;
    std::uint32_t cp = lead & (lead >= 0xF0 ? 0x07 : lead >= 0xE0 ? 0x0F : 0x1F);
    for (std::size_t i = 1; i < bytes.size(); ++i) cp = (cp << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3F);
    return cp;
}

// Columns a character takes on the terminal: two for the East Asian wide and full-width ranges
// and for the ^X form of a control character, one otherwise.
int columns(std::uint32_t cp) {
    if (cp < 0x20) return 2;
    constexpr std::pair<std::uint32_t, std::uint32_t> kWide[] = {
        {0x1100, 0x115F}, {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
        {0xA000, 0xA4CF}, {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},
        {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x3FFFD},
    };
    for (const auto& [lo, hi] : kWide)
        if (cp >= lo && cp <= hi) return 2;
    return 1;
}

}  // namespace

void LineEditor::erase_last(std::string& echo) {
    if (line_.empty()) return;
    std::size_t start = line_.size() - 1;
    while (start > 0 && is_continuation(static_cast<unsigned char>(line_[start]))) --start;
    const int width = line_[start] == '\t' ? 1 : columns(code_point(std::string_view(line_).substr(start)));
    line_.erase(start);
    for (int i = 0; i < width; ++i) echo += "\b \b";
}

void LineEditor::feed(std::string_view keys, EditedInput& out) {
    for (char ch : keys) {
        if (out.ended) return;
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\r' || c == '\n') {
            out.text += line_;
            out.text += '\n';
            line_.clear();
            out.echo += '\n';
        } else if (c == 0x7F || c == 0x08 || ch == erase_) {
            erase_last(out.echo);
        } else if (ch == eof_) {
            if (line_.empty()) {
                out.ended = true;
            } else {
                out.text += line_;
                line_.clear();
            }
        } else {
            line_ += ch;
            if (c < 0x20 && c != '\t') {
                out.echo += '^';
                out.echo += static_cast<char>(c + 0x40);
            } else {
                out.echo += ch;
            }
        }
    }
}

std::string LineEditor::take_line() { return std::exchange(line_, std::string()); }

}  // namespace tavik::term
