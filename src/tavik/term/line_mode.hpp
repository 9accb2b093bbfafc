#pragma once
// A chat message read at a terminal: for that time the terminal is out of line mode (no
// canonical input, no echo of its own; the signal keys stay), so a line of any length arrives
// whole. In line mode the kernel holds at most 4095 bytes of a line and drops the rest, a pasted
// end marker with it. A LineEditor attached to the pump edits and echoes the keys meanwhile.
//
// The guard is taken before the prompt is written: a key typed at the prompt in line mode would
// reach the editor as the kernel keeps it (CTRL+D as a NUL byte).
//
// The settings come back when the guard goes, at the end of the process, and on the signals
// PasteModeGuard handles (its handler calls restore_line_mode). One guard at a time.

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

}  // namespace tavik::term
