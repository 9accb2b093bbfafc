#pragma once
// A conversation at a terminal (the chat, the app discussion) holds the terminal out of line mode
// from its first prompt to its end: no canonical input, no echo of its own, the signal keys kept.
// A line of any length then arrives whole (in line mode the kernel holds at most 4095 bytes of a
// line and drops the rest, a pasted end marker with it), and a LineEditor attached to the pump
// edits and echoes the keys with the terminal's own editing keys. Keys typed while a reply
// streams are not echoed into it: the editor draws them after the next prompt.
//
// The mode changes only with the pump paused, so no read is under way across the change: what
// line mode has queued (finished lines, an end of input typed as CTRL+D) is read first and taken
// for what it was, never as the bytes the kernel would hand over once out of line mode.
//
// The settings come back when the guard goes, at the end of the process, on the signals
// PasteModeGuard handles (its handler calls restore_line_mode), and before a stop (CTRL+Z); on
// `fg` the mode is taken again and the prompt and the line typed so far are drawn anew. One guard
// at a time.

#include "tavik/term/line_editor.hpp"
#include "tavik/term/stdin.hpp"

namespace tavik::term {

class LineInputMode {
public:
    // Does nothing when standard input is no terminal or its settings cannot be changed: line
    // mode and its limit stay then.
    explicit LineInputMode(StdinPump& pump);
    ~LineInputMode();
    LineInputMode(const LineInputMode&) = delete;
    LineInputMode& operator=(const LineInputMode&) = delete;

private:
    StdinPump& pump_;
    LineEditor editor_;
    bool active_ = false;
};

// Async-signal-safe: gives standard input its saved settings back while a guard has taken them.
void restore_line_mode();

// Writes a prompt on standard error and tells the pump's editor, when one is attached.
void show_prompt(std::string_view prompt);

}  // namespace tavik::term
