#pragma once
// The keys of a list picker, decoded from the bytes a terminal in raw mode sends. Bytes go in as
// they are read, in pieces of any size (a sequence may be split between two reads); keys come out
// as soon as their last byte is in.
//
// A lone ESC cannot be told from the start of a sequence by its byte alone: the decoder holds it,
// and the reader calls `idle` once nothing more came within the escape wait (`kEscapeWait`, a
// terminal sends the rest of a sequence at once). Only then does the ESC count as the Escape key.
//
//   KeyDecoder keys;
//   keys.feed(bytes, out);                 // read from standard input
//   if (keys.waiting()) ... wait at most kEscapeWait, then keys.idle(out) when nothing came

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::term {

enum class PickerKey { Enter, Up, Down, Cancel };

inline constexpr std::chrono::milliseconds kEscapeWait{40};

class KeyDecoder {
public:
    // Appends the keys completed by `bytes`. Bytes that make no key of the table are dropped; a
    // control sequence (ESC "[" …) that is not in the table is read to its final byte and dropped
    // whole, so its parameters never read as keys.
    void feed(std::string_view bytes, std::vector<PickerKey>& out);
    // Nothing came within the escape wait: a held ESC is the Escape key (Cancel); the start of a
    // longer sequence is dropped.
    void idle(std::vector<PickerKey>& out);
    // Whether bytes are held that the next ones may complete.
    bool waiting() const { return !pending_.empty() || in_csi_; }

private:
    void byte(char c, std::vector<PickerKey>& out);

    std::string pending_;  // the start of a table sequence
    bool in_csi_ = false;  // inside a control sequence that is not in the table
};

}  // namespace tavik::term
