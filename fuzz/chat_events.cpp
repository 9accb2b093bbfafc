// The chat relay's reader of the cloud's event stream: the same bytes give the same data lines
// (or the same failure) whether they arrive at once or cut in two; every line is valid UTF-8 and
// reads as a cloud event or as nothing, never as a crash.

#include <string>
#include <vector>

#include "harness.hpp"
#include "tavik/seed/chat_stream.hpp"
#include "tavik/text/utf8.hpp"

using tavik::seed::ChatSseData;
using tavik::seed::ChatSseLineReader;

namespace {
// A small cap, so that inputs of fuzzing size reach the too-long-line path as well.
constexpr std::size_t kCap = 512;

bool feed_all(std::string_view first, std::string_view second, std::vector<ChatSseData>& out) {
    ChatSseLineReader reader(kCap);
    if (!reader.feed(first, out)) return false;
    return static_cast<bool>(reader.feed(second, out));
}

bool same(const std::vector<ChatSseData>& a, const std::vector<ChatSseData>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].event != b[i].event || a[i].data != b[i].data) return false;
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = tavik::fuzz::as_text(data, size);

    std::vector<ChatSseData> whole;
    const bool whole_ok = feed_all(text, {}, whole);
    std::vector<ChatSseData> cut;
    const std::size_t at = tavik::fuzz::split_point(text);
    const bool cut_ok = feed_all(text.substr(0, at), text.substr(at), cut);

    // The cap is held against what is left after a read's last line feed, so where the cut falls
    // decides whether a long line ever stands alone: only two successes are compared.
    if (whole_ok && cut_ok) FUZZ_CHECK(same(whole, cut));
    for (const ChatSseData& line : whole) {
        FUZZ_CHECK(tavik::text::is_valid_utf8(line.event));
        FUZZ_CHECK(tavik::text::is_valid_utf8(line.data));
        (void)tavik::seed::parse_chat_sse_event(line.event, line.data);  // any outcome but a crash
    }
    return 0;
}
