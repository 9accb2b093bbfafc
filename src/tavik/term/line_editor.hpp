#pragma once
// Keys typed at a terminal that is out of line mode (LineInputMode), edited the way the kernel's
// line discipline edits them, but without its limit of 4095 bytes a line: the erase key (DEL or
// CTRL+H, and the terminal's own erase character) takes back the last character of the line,
// CR and LF end the line (as LF), and the end-of-file key (CTRL+D) hands over the line typed so
// far, or ends the input when nothing has been typed since the last line end or CTRL+D. Control
// characters are shown as ^X, as the terminal's own echo shows them; everything else as typed.

#include <string>
#include <string_view>

namespace tavik::term {

struct EditedInput {
    std::string text;    // the input: whole lines, and what CTRL+D handed over mid-line
    std::string echo;    // what shows the keys on the terminal
    bool ended = false;  // CTRL+D at the start of a line: the end of input
};

class LineEditor {
public:
    explicit LineEditor(char erase = '\x7f', char eof = '\x04') : erase_(erase), eof_(eof) {}

    // Edits the keys of one read into `out`; nothing after the end of input is looked at.
    void feed(std::string_view keys, EditedInput& out);
    // The line typed so far, handed over as it is (the terminal goes back to line mode).
    std::string take_line();

private:
    void erase_last(std::string& echo);

    char erase_;
    char eof_;
    std::string line_;  // since the last line end or CTRL+D: what erasing may take back
};

}  // namespace tavik::term
