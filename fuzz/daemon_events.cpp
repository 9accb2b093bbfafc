// The command line's event-stream reader (replies of the local daemon): the same bytes give the
// same events whether they arrive at once or cut in two, and every event's text is valid UTF-8.

#include <string>
#include <vector>

#include "harness.hpp"
#include "tavik/daemon_client/event_stream_parser.hpp"
#include "tavik/text/utf8.hpp"

using tavik::daemon_client::EventStreamParser;
using tavik::daemon_client::StreamEvent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = tavik::fuzz::as_text(data, size);

    std::vector<StreamEvent> whole;
    EventStreamParser one;
    one.feed(text, whole);
    one.finish(whole);

    std::vector<StreamEvent> cut;
    EventStreamParser two;
    const std::size_t at = tavik::fuzz::split_point(text);
    two.feed(text.substr(0, at), cut);
    two.feed(text.substr(at), cut);
    two.finish(cut);

    FUZZ_CHECK(whole == cut);
    for (const StreamEvent& e : whole) {
        FUZZ_CHECK(tavik::text::is_valid_utf8(e.event));
        FUZZ_CHECK(tavik::text::is_valid_utf8(e.data));
        FUZZ_CHECK(!e.id || tavik::text::is_valid_utf8(*e.id));
    }
    return 0;
}
