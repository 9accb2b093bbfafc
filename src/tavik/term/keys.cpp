#include "tavik/term/keys.hpp"

#include <array>

namespace tavik::term {

namespace {

struct KeySequence {
    std::string_view bytes;
    PickerKey key;
};

// Enter arrives as CR in raw mode (ICRNL is off), LF from a terminal that sends it. Cursor keys
// come in both the normal (CSI) and the application (SS3) form. Ctrl+C and Ctrl+Q arrive as
// bytes because ISIG and IXON are off; Alt+c and Alt+q as ESC followed by the letter.
constexpr std::array<KeySequence, 12> kPickerKeys{{
    {"\r", PickerKey::Enter},
    {"\n", PickerKey::Enter},
    {"\x1b[A", PickerKey::Up},
    {"\x1bOA", PickerKey::Up},
    {"\x1b[B", PickerKey::Down},
    {"\x1bOB", PickerKey::Down},
    {"c", PickerKey::Cancel},
    {"q", PickerKey::Cancel},
    {"\x03", PickerKey::Cancel},
    {"\x11", PickerKey::Cancel},
    {"\x1b"
     "c",
     PickerKey::Cancel},
    {"\x1bq", PickerKey::Cancel},
}};

constexpr char kEsc = '\x1b';

bool csi_final(char c) { return c >= 0x40 && c <= 0x7E; }
// Parameter and intermediate bytes of a control sequence.
bool csi_inner(char c) { return c >= 0x20 && c <= 0x3F; }

}  // namespace

void KeyDecoder::feed(std::string_view bytes, std::vector<PickerKey>& out) {
    for (char c : bytes) byte(c, out);
}

void KeyDecoder::byte(char c, std::vector<PickerKey>& out) {
    if (in_csi_) {
        if (csi_inner(c)) return;
        in_csi_ = false;
        if (csi_final(c)) return;
        // Anything else cuts the broken sequence short and is read on its own.
    }
    if (pending_ == std::string_view(&kEsc, 1) && c == kEsc) {
        // ESC ESC: the first one was the Escape key pressed on its own.
        out.push_back(PickerKey::Cancel);
        return;
    }
    if (c == kEsc) pending_.clear();  // a new sequence cuts a broken one short
    pending_ += c;
    bool prefix = false;
    for (const auto& k : kPickerKeys) {
        if (k.bytes == pending_) {
            out.push_back(k.key);
            pending_.clear();
            return;
        }
        if (k.bytes.starts_with(pending_)) prefix = true;
    }
    if (prefix) return;
    // A control sequence outside the table: ESC "[" and its bytes up to the final one.
    if (pending_.size() == 3 && pending_.starts_with("\x1b[") && csi_inner(c)) in_csi_ = true;
    pending_.clear();
}

void KeyDecoder::idle(std::vector<PickerKey>& out) {
    if (pending_ == std::string_view(&kEsc, 1)) out.push_back(PickerKey::Cancel);
    pending_.clear();
    in_csi_ = false;
}

}  // namespace tavik::term
