#pragma once
// Keys typed at a terminal that is out of line mode (LineInputMode), edited as the kernel's line
// discipline edits them in canonical mode, with the terminal's own editing keys, but without its
// limit of 4095 bytes a line:
//   - erase (and DEL or CTRL+H) takes back the last character as it was drawn: a tab its columns,
//     a wide character two, a character with combining marks together with them;
//   - word erase takes back the word before the cursor and the blanks after it, kill the line;
//   - literal next takes the next key as it is; reprint shows the line again on a line of its own;
//   - CR and LF end the line (as LF); end of file hands over the line typed so far, or, when
//     nothing has been typed since the last line end or hand-over, is one end of input, as a
//     read(2) of 0 bytes is in line mode: the next reader gets it, and input goes on after it.
// Control characters are shown as ^X, as the terminal's own echo shows them.
//
// A bracketed paste's markers are neither shown nor kept in the line: the text between them is
// typed text. A paste of several lines hands over its lines framed by the markers (the first with
// the start marker before it, the line where the paste ends with the end marker at its end), so
// that the message reader joins them into one message; that last line stays editable until its
// line end.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::term {

inline constexpr std::string_view kPasteStart = "\033[200~";
inline constexpr std::string_view kPasteEnd = "\033[201~";

// The editing keys; a key of 0 is switched off, as in the terminal's settings.
struct EditKeys {
    char erase = '\x7f';
    char word_erase = '\x17';
    char kill = '\x15';
    char literal_next = '\x16';
    char reprint = '\x12';
    char eof = '\x04';
};

struct EditedInput {
    std::string text;               // the input: whole lines, and what end of file handed over mid-line
    std::vector<std::size_t> ends;  // where in `text` the input ended (one end of input each)
    std::string echo;               // what shows the keys on the terminal
};

class LineEditor {
public:
    explicit LineEditor(EditKeys keys = {}) : keys_(keys) {}

    // Edits the keys of one read into `out`.
    void feed(std::string_view keys, EditedInput& out);
    // The line typed so far, handed over as it is (the terminal goes back to line mode).
    std::string take_line();
    // The prompt just written before the line: where on the screen the line begins, and what a
    // redraw shows first. A line end clears it.
    void prompt_shown(std::string_view prompt);
    // The prompt and the line typed so far, drawn again over the current screen line.
    std::string redraw() const;

private:
    void key(char c, EditedInput& out);
    void insert(char c, std::string& echo);
    void end_line(EditedInput& out, bool in_paste);
    // Takes back the last character with the combining marks after it; its code point, or -1.
    long erase_character(std::string& echo);
    // The column where the line's byte `end` would be drawn.
    int column_at(std::size_t end) const;

    EditKeys keys_;
    std::string line_;    // since the last line end or hand-over: what erasing may take back
    std::string prompt_;  // drawn before `line_`
    int start_column_ = 0;
    std::string held_;          // the start of what may be a paste marker
    bool literal_ = false;      // the next key is taken as it is
    bool in_paste_ = false;     // between the markers of a paste
    bool paste_lines_ = false;  // the paste has handed over a line: its lines go framed
    bool paste_tail_ = false;   // the line holds the end of a paste of several lines
};

}  // namespace tavik::term
