#pragma once
// The `data` of a cloud write call's reply (branch delete and rename, message pick, tool result):
// only its presence matters. A JSON object (members skipped) or an empty array is present; null or
// a missing member is absent, which `into_data` turns into "Empty data field"; anything else
// (true, a number, a text, a non-empty array) makes the envelope unreadable with
// "invalid type: <found>, expected struct Nothing".
//
//     auto done = co_await rest.put_json<records::Ack>("/kelm/user/chat/branch/rename", body);

#include <string>
#include <string_view>

#include "tavik/json/record.hpp"
#include "tavik/json/value.hpp"

namespace tavik::records {

struct Ack {
    bool operator==(const Ack&) const = default;
};

}  // namespace tavik::records

namespace tavik::json {

template <>
struct Codec<records::Ack> {
    // The record's name in reading errors.
    static constexpr std::string_view kNothing = "struct Nothing";
    static bool read(Reader& r, records::Ack&) {
        int c = r.peek_ws();
        if (c == '{') return r.skip_value();
        if (c == '[') {
            r.bump();
            const int next = r.peek_ws();
            if (next == ']') {
                r.bump();
                return true;
            }
            if (next < 0) return r.fail_peek(ErrorKind::Eof, "EOF while parsing a list");
            r.fail_data(std::string("invalid type: sequence, expected ") + std::string(kNothing));
            r.fix_position();
            return false;
        }
        if (c < 0) return r.fail_peek(ErrorKind::Eof, "EOF while parsing a value");
        return r.fail_invalid_type(kNothing);
    }
    static void write(Writer& w, const records::Ack&) {
        w.begin_object();
        w.end_object();
    }
};

}  // namespace tavik::json
