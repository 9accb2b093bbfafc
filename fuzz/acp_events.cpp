// The ACP agent's event stream, read the way a task reads it: bytes decoded piece by piece (a cut
// character waits for its last byte), the text cut into blocks at blank lines, each block read as
// an agent event. The same bytes decode the same whether they arrive at once or cut in two; every
// event's text is valid UTF-8, and the event written as JSON reads back to the same value.

#include <string>

#include "harness.hpp"
#include "tavik/gateway/acp.hpp"
#include "tavik/json/value.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/records/run_context.hpp"
#include "tavik/text/utf8.hpp"

using tavik::gateway::Utf8PieceDecoder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = tavik::fuzz::as_text(data, size);

    Utf8PieceDecoder one;
    const std::string text = one.decode(bytes);
    Utf8PieceDecoder two;
    const std::size_t at = tavik::fuzz::split_point(bytes);
    std::string cut = two.decode(bytes.substr(0, at));
    cut += two.decode(bytes.substr(at));
    FUZZ_CHECK(text == cut);
    FUZZ_CHECK(tavik::text::is_valid_utf8(text));

    std::string_view rest = text;
    for (std::size_t sep; (sep = rest.find("\n\n")) != std::string_view::npos; rest.remove_prefix(sep + 2)) {
        const auto event = tavik::gateway::parse_acp_sse_block(rest.substr(0, sep));
        if (!event) continue;
        FUZZ_CHECK(tavik::text::is_valid_utf8(event->text));
        const tavik::json::Value value = tavik::records::write_agent_event(*event);
        const std::string written = tavik::json::write_compact(value);
        auto again = tavik::json::parse_value(written);
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(*again == value);
    }
    return 0;
}
