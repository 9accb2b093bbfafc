#pragma once
// The `data` of a cloud write call's reply (branch delete and rename, message pick, tool result):
// only its presence matters. A JSON object (members skipped) or an empty array is present; null or
// a missing member is absent, which `into_data` turns into "Empty data field"; anything else
// (true, a number, a text, a non-empty array) makes the envelope unreadable.
//
//     auto done = co_await rest.put_json<records::Ack>("/kelm/user/chat/branch/rename", body);

#include <string>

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
    static bool read(Reader& r, records::Ack&) {
        int c = r.peek_ws();
        if (c == '{') return r.skip_value();
        if (c == '[') {
            Value v;
            if (!read_value(r, v)) return false;
            if (!v.empty()) return r.fail_data("invalid length " + std::to_string(v.size()) + ", expected an empty array");
            return true;
        }
        if (c < 0) return r.fail_peek(ErrorKind::Eof, "EOF while parsing a value");
        return r.fail_invalid_type("an object or an empty array");
    }
    static void write(Writer& w, const records::Ack&) {
        w.begin_object();
        w.end_object();
    }
};

}  // namespace tavik::json
