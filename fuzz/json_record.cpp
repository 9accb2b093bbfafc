// The strict JSON reader into a record with nested lists, optionals, a free value and a tagged
// union: what it accepts writes out to a text that reads back to the same record; what it refuses
// is refused with a position inside the input.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "harness.hpp"
#include "position.hpp"
#include "tavik/json/record.hpp"

namespace {
using namespace tavik::json;

struct Part {
    std::string content;
    std::optional<std::int64_t> n;
    std::vector<std::string> tags;
};
// The overload is found by argument-dependent lookup on the tag's type, so it must stay in the
// namespace of Part; the same holds for the other descriptions here.
constexpr auto json_record(tag<Part>) {
    return record<Part>("Part", required<&Part::content>("content"), optional<&Part::n>("n", Absent::Skip),
                        defaulted<&Part::tags>("tags"));
}

struct Ping {
    std::int64_t ts = 0;
    std::optional<std::string> note;
};
constexpr auto json_record(tag<Ping>) {
    return struct_variant<Ping>("Msg::Ping", required<&Ping::ts>("ts"), optional<&Ping::note>("note"));
}
struct Relay {
    std::string to;
    std::optional<Value> payload;
};
constexpr auto json_record(tag<Relay>) {
    return struct_variant<Relay>("Msg::Relay", required<&Relay::to>("to"), optional<&Relay::payload>("payload"));
}
using Msg = std::variant<Ping, Relay>;
// The tags pair with the variant's alternatives by position, PING with Ping and RELAY with Relay,
// so both lists must keep one order.
constexpr auto json_union(tag<Msg>) { return tagged_union<Msg>("Msg", "type", "PING", "RELAY"); }

struct Body {
    std::string token;
    std::vector<Part> parts;
    std::optional<std::vector<Part>> history;
    std::optional<Value> extra;
    std::optional<Msg> msg;
    bool flag = false;
    // Starts at 7, so a count the reader never touched differs from one it set to zero.
    std::uint32_t count = 7;
    double ratio = 0;
};
constexpr auto json_record(tag<Body>) {
    return record<Body>("Body", required<&Body::token>("token"), defaulted<&Body::parts>("parts"),
                        optional<&Body::history>("history"), optional_defaulted<&Body::extra>("extra"),
                        optional<&Body::msg>("msg"), defaulted<&Body::flag>("flag"),
                        zero_when_null<&Body::count>("count"), defaulted<&Body::ratio>("ratio"));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = tavik::fuzz::as_text(data, size);
    auto body = read_detailed<Body>(text, true);
    if (!body) {
        FUZZ_CHECK(tavik::fuzz::position_inside(text, body.error().line, body.error().column));
        FUZZ_CHECK(!body.error().text().empty());
        return 0;
    }
    // Not compared with the input, whose whitespace may differ; this text is the reference for the
    // second pass.
    const std::string written = write(*body);
    auto again = read_detailed<Body>(written);
    FUZZ_CHECK(again.has_value());
    // The records define no equality, so their written forms are compared instead, which also
    // requires writing to be stable after one round.
    FUZZ_CHECK(write(*again) == written);
    return 0;
}
