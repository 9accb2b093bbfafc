/*
 * Turns raw key bytes into input text and the echo that keeps the screen in step with it. feed
 * gives each byte to key, which first gathers possible paste markers in held_ and then treats the
 * byte as a line end, a literal, an editing key or text. Erasing reaches only line_; ended or
 * handed-over text has moved to the output. Widths are measured from start_column_, so
 * prompt_shown has to be called before the keys typed after that prompt are fed.
 */
#include "tavik/term/line_editor.hpp"

#include <unicode/uchar.h>

#include <utility>

#include "tavik/term/columns.hpp"

namespace tavik::term {

namespace {

constexpr int kTabStop = 8;

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The echo of one byte: a control character as ^X (DEL as ^?), a tab and everything else as it is.
void draw(char ch, std::string& echo) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_control(c) && c != '\t') {
        echo += '^';
        // Adding 0x40 gives the letter: 0x03 becomes C.
        echo += static_cast<char>(c == 0x7F ? '?' : c + 0x40);
    } else {
        echo += ch;
    }
}

std::string drawn(std::string_view text) {
    std::string out;
    for (char c : text) draw(c, out);
    return out;
}

// A word, for the word erase: letters, digits and the underscore.
bool in_word(std::uint32_t cp) { return cp == '_' || u_isalnum(static_cast<UChar32>(cp)) != 0; }

// Columns of the prompt's last screen line: after its last carriage return, without the control
// sequences (ESC "[" ... final byte) that draw nothing.
int prompt_columns(std::string_view prompt) {
    if (auto cr = prompt.rfind('\r'); cr != std::string_view::npos) prompt.remove_prefix(cr + 1);
    int col = 0;
    std::size_t i = 0;
    while (i < prompt.size()) {
        if (prompt[i] == '\x1b' && i + 1 < prompt.size() && prompt[i + 1] == '[') {
            i += 2;
            while (i < prompt.size() && !(prompt[i] >= 0x40 && prompt[i] <= 0x7E)) ++i;
            // Steps over the final byte; after an unfinished sequence it passes the end, which
            // also stops the outer loop.
            ++i;
            continue;
        }
        const Decoded d = decode_utf8(prompt.substr(i));
        // A tab runs to the next stop: at column 10 it adds 8 - 2 = 6.
        col += d.code_point == '\t' ? kTabStop - col % kTabStop : columns(d.code_point);
        i += d.length;
    }
    return col;
}

}  // namespace

void LineEditor::prompt_shown(std::string_view prompt) {
    prompt_ = std::string(prompt);
    start_column_ = prompt_columns(prompt);
}

// The carriage return and ESC [K clear the screen line first, so nothing of a longer old line is
// left.
std::string LineEditor::redraw() const { return "\r\033[K" + prompt_ + drawn(line_); }

// Walks from the start of the line, because a tab's width depends on everything before it.
int LineEditor::column_at(std::size_t end) const {
    int col = start_column_;
    std::size_t i = 0;
    while (i < end) {
        const Decoded d = decode_utf8(std::string_view(line_).substr(i, end - i));
        col += d.code_point == '\t' ? kTabStop - col % kTabStop : columns(d.code_point);
        i += d.length;
    }
    return col;
}

// Repeats until a character with a width is gone: for e plus a combining accent, the first pass
// removes the accent without echo and the second removes the e with one "\b \b". An empty line, or
// one of marks alone, gives -1.
long LineEditor::erase_character(std::string& echo) {
    long base = -1;
    while (!line_.empty()) {
        const std::size_t start = previous_character(line_, line_.size());
        const std::uint32_t cp = decode_utf8(std::string_view(line_).substr(start)).code_point;
        if (cp == '\t') {
            // A tab is as wide as it was drawn: from where it began to the next tab stop.
            const int width = column_at(line_.size()) - column_at(start);
            // A tab only moved the cursor, so moving it back is enough: after an a at column 0
            // that is 8 - 1 = 7 backspaces.
            echo.append(static_cast<std::size_t>(width), '\b');
        } else {
            for (int i = 0; i < columns(cp); ++i) echo += "\b \b";
        }
        line_.erase(start);
        // A combining mark goes with the character it was drawn on.
        if (cp == '\t' || columns(cp) != 0) {
            base = static_cast<long>(cp);
            break;
        }
    }
    return base;
}

void LineEditor::insert(char c, std::string& echo) {
    line_ += c;
    draw(c, echo);
}

// Pasting a, LF, b and then pressing Enter shows the flags at work: the first call puts the start
// marker before a and sets paste_lines_, the end marker seen in key turns that into paste_tail_,
// and the second call puts the end marker after b. A paste without a line end gets no markers.
void LineEditor::end_line(EditedInput& out, bool in_paste) {
    if (in_paste && !paste_lines_) out.text += kPasteStart;
    out.text += line_;
    if (!in_paste && paste_tail_) out.text += kPasteEnd;
    out.text += '\n';
    out.echo += '\n';
    if (in_paste) paste_lines_ = true;
    if (!in_paste) paste_tail_ = false;
    line_.clear();
    prompt_.clear();
    start_column_ = 0;
}

void LineEditor::key(char ch, EditedInput& out) {
    const auto c = static_cast<unsigned char>(ch);
    if (!held_.empty() || (ch == '\x1b' && !literal_)) {
        held_ += ch;
        if (held_ == kPasteStart) {
            held_.clear();
            in_paste_ = true;
            paste_lines_ = false;
        } else if (held_ == kPasteEnd) {
            held_.clear();
            in_paste_ = false;
            if (paste_lines_) paste_tail_ = true;
            paste_lines_ = false;
        } else if (!kPasteStart.starts_with(held_) && !kPasteEnd.starts_with(held_)) {
            // No marker: the keys as typed, ESC first.
            const std::string keys = std::exchange(held_, std::string());
            // ESC goes straight to insert, since key would hold it again. The bytes after it do go
            // through key, so an editing key among them still works.
            insert(keys[0], out.echo);
            for (std::size_t i = 1; i < keys.size(); ++i) key(keys[i], out);
        }
        return;
    }
    // Without the test for 0, a typed NUL would match a key that is switched off.
    auto is = [ch](char k) { return k != 0 && ch == k; };
    // Tested before literal_, so CR or LF ends the line even right after literal next.
    if (c == '\r' || c == '\n') {
        literal_ = false;
        end_line(out, in_paste_);
    } else if (literal_) {
        literal_ = false;
        insert(ch, out.echo);
    } else if (is(keys_.literal_next)) {
        literal_ = true;
        // Leaves the cursor on the ^, so the echo of the key taken next is drawn over it.
        out.echo += "^\b";
    } else if (is(keys_.erase) || c == 0x7F || c == 0x08) {
        (void)erase_character(out.echo);
    } else if (is(keys_.word_erase)) {
        // The blanks and punctuation before the cursor, then the word before them.
        bool seen_word = false;
        // Each step erases into peek_echo first; the one that takes a non-word character after the
        // word is undone and its echo dropped. "foo bar, " thus becomes "foo ".
        while (!line_.empty()) {
            std::string peek_echo;
            std::string before = line_;
            const long cp = erase_character(peek_echo);
            const bool word = cp >= 0 && in_word(static_cast<std::uint32_t>(cp));
            if (!word && seen_word) {
                line_ = std::move(before);
                break;
            }
            seen_word = seen_word || word;
            out.echo += peek_echo;
        }
    } else if (is(keys_.kill)) {
        const int width = column_at(line_.size()) - start_column_;
        for (int i = 0; i < width; ++i) out.echo += "\b \b";
        line_.clear();
    } else if (is(keys_.reprint)) {
        draw(ch, out.echo);
        out.echo += '\n';
        out.echo += drawn(line_);
        // The line now stands on a screen line without the prompt, so later widths count from
        // column 0.
        prompt_.clear();
        start_column_ = 0;
    } else if (is(keys_.eof)) {
        // With paste_tail_ set, an empty line still owes the end marker and takes the hand-over
        // path below. Otherwise the offset in the text is recorded: 3 after "ab\n".
        if (line_.empty() && !paste_tail_) {
            out.ends.push_back(out.text.size());
            return;
        }
        // Handed over: it stays on the screen, out of reach of erasing.
        prompt_ += drawn(line_);
        // Has to run before line_ is cleared, as it measures that text.
        start_column_ = column_at(line_.size());
        out.text += line_;
        if (paste_tail_) out.text += kPasteEnd;
        paste_tail_ = false;
        line_.clear();
    } else {
        insert(ch, out.echo);
    }
}

void LineEditor::feed(std::string_view keys, EditedInput& out) {
    for (char ch : keys) key(ch, out);
}

// Adds an end marker still owed, which closes the frame opened by earlier lines, and drops a
// partly read marker along with the paste and literal states.
std::string LineEditor::take_line() {
    std::string line = std::exchange(line_, std::string());
    if (paste_tail_) line += kPasteEnd;
    paste_tail_ = false;
    held_.clear();
    in_paste_ = literal_ = paste_lines_ = false;
    return line;
}

}  // namespace tavik::term
