#pragma once
// Table-driven JSON records.
//
// Declaring a record: a plain struct plus one `json_record` function found by argument-dependent
// lookup (put it right after the struct, in the struct's namespace):
//
//     struct DaemonLock {
//         std::uint32_t pid = 0;
//         std::uint16_t port = 0;
//         std::string started_at;
//     };
//     constexpr auto json_record(json::tag<DaemonLock>) {
//         return json::record<DaemonLock>("DaemonLock",            // "struct DaemonLock"
//             json::required<&DaemonLock::pid>("pid"),
//             json::required<&DaemonLock::port>("port"),
//             json::required<&DaemonLock::started_at>("started_at"));
//     }
//
// Fields, in declaration order (that order is also the array form's element order and the
// order in which records are written):
//   json::required<&T::m>("key")          must be present; null is rejected like any wrong type
//                                          (for a JSON-value member null is a value).
//   json::optional<&T::m>("key")          member is std::optional<U>: missing or null = absent;
//                                          the array form must still give it (null accepted).
//   json::optional_defaulted<&T::m>("key") the same, but the array form may cut it off.
//   json::defaulted<&T::m>("key")         missing = the member's initial value; null rejected.
//   json::zero_when_null<&T::m>("key")    missing or null = the initial / value-initialised value.
// Optional fields take a second argument `json::Absent::Skip` to be left out when writing an
// absent value (default: written as null).
//
// Member types: std::string, bool, std::uint8/16/32/64_t, std::int8/16/32/64_t, double, float,
// std::filesystem::path, json::Value (nlohmann::json: any JSON value), std::vector<U>,
// std::optional<U> (as list element), std::map<std::string, U>, other records, fixed sets of
// names (an enum with `json_enum`, below) and internally tagged unions (a std::variant with
// `json_union`, below).
//
//     enum class Kind { SessionUpdated, ApprovalRequest };
//     constexpr auto json_enum(json::tag<Kind>) {
//         return json::names<Kind>("session_updated", "approval_request");
//     }
//     struct Pong { ... };  constexpr auto json_record(json::tag<Pong>) {
//         return json::struct_variant<Pong>("WsOutboundMessage::Pong", ...fields...); }
//     using WsOutboundMessage = std::variant<Pong, Response>;
//     constexpr auto json_union(json::tag<WsOutboundMessage>) {
//         return json::tagged_union<WsOutboundMessage>("WsOutboundMessage", "type", "PONG", "RESPONSE");
//     }
//
// Reading and writing:
//   json::read<T>(text)            Result<T>: whole-text rule, error text with position
//                                  ("missing field `port` at line 3 column 1").
//   json::read_detailed<T>(bytes, track_path)  std::expected<T, ReadError>: error kind
//                                  (syntax / EOF / data), message, path and position apart;
//                                  `track_path` for request bodies ("messages[2].content: ...").
//   json::from_value<T>(value)     from an already parsed JSON value; errors carry no position.
//   json::read_query<T>(query)     std::expected<T, ReadError> from a URL query string (path =
//                                  the key; no position).
//   json::read_into(reader, v)     nested use inside a hand-written reader.
//   json::write(v) / json::write_pretty(v)  compact / two-space text, declaration order.
//   json::to_value(v)              as a JSON value (keys then in ascending byte order).
//   json::write_into(writer, v)    nested use inside a hand-written writer.
//
// Free-form records (every member kept as a JSON value): see `FreeForm` below.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "tavik/error.hpp"
#include "tavik/json/reader.hpp"
#include "tavik/json/value.hpp"
#include "tavik/json/writer.hpp"

namespace tavik::json {

template <class T>
struct tag {
    using type = T;
};

enum class Presence : std::uint8_t { Required, Optional, OptionalDefaulted, Defaulted, ZeroWhenNull };
enum class Absent : std::uint8_t { Null, Skip };

struct FieldDesc {
    std::string_view key;
    Presence presence;
    Absent absent;
    bool (*read)(Reader&, void* record);
    void (*write)(Writer&, const void* record);
    bool (*is_absent)(const void* record);
    // Query-string value parser; null for member types that a query cannot carry.
    bool (*read_query)(std::string_view value, void* record, std::string& error);

    constexpr bool has_default() const { return presence != Presence::Required && presence != Presence::Optional; }
};

enum class RecordKind : std::uint8_t { Struct, StructVariant };

template <class T, std::size_t N>
struct RecordDesc {
    std::string_view name;
    RecordKind kind;
    std::array<FieldDesc, N> fields;
};

struct RecordInfo {
    std::string_view name;
    RecordKind kind;
    const FieldDesc* fields;
    std::size_t count;
};

// The engine (record.cpp).
bool read_record(Reader& r, const RecordInfo& info, void* obj, std::size_t skip_elements = 0);
void write_record(Writer& w, const RecordInfo& info, const void* obj);
void write_record_members(Writer& w, const RecordInfo& info, const void* obj);
bool read_query_record(std::string_view query, const RecordInfo& info, void* obj, ReadError& error);
std::string expected_text(const RecordInfo& info);  // "struct X", "struct variant U::V"
bool read_fixed_name(Reader& r, const std::string_view* names, std::size_t count, std::size_t& index,
                     std::string_view expected = "variant identifier");
std::string unknown_variant_text(std::string_view name, const std::string_view* names, std::size_t count);
// Reads the union object/array at the cursor: checks the syntax, finds the tag (anywhere in an
// object, first in an array) and returns the variant index and the span of the whole value.
bool scan_tagged(Reader& r, std::string_view union_name, std::string_view tag_key, const std::string_view* names,
                 std::size_t count, std::size_t& index, std::size_t& start, std::size_t& end, bool& array_form);
// Moves the error of a nested content read into the outer reader (as a pending error).
bool adopt_content_error(Reader& outer, Reader& inner);
bool parse_query_bool(std::string_view s, bool& out, std::string& error);
bool parse_query_u64(std::string_view s, std::uint64_t max, std::uint64_t& out, std::string& error);
bool parse_query_i64(std::string_view s, std::int64_t min, std::int64_t max, std::int64_t& out, std::string& error);
bool parse_query_f64(std::string_view s, double& out, std::string& error);

// --- fixed sets and unions ---------------------------------------------------------------------

template <class E, std::size_t N>
struct EnumDesc {
    std::array<std::string_view, N> names;
};
template <class E, class... S>
constexpr EnumDesc<E, sizeof...(S)> names(S... s) {
    return {{std::string_view(s)...}};
}

template <class V, std::size_t N>
struct UnionDesc {
    std::string_view name;
    std::string_view tag_key;
    std::array<std::string_view, N> names;
};
template <class V, class... S>
constexpr UnionDesc<V, sizeof...(S)> tagged_union(std::string_view name, std::string_view tag_key, S... s) {
    static_assert(sizeof...(S) == std::variant_size_v<V>, "one name per alternative");
    return {name, tag_key, {std::string_view(s)...}};
}

template <class T>
concept Record = requires {
    json_record(tag<T>{});
};
template <class T>
concept FixedSet = std::is_enum_v<T> && requires {
    json_enum(tag<T>{});
};
template <class T>
concept TaggedUnion = requires {
    json_union(tag<T>{});
};

template <Record T>
struct RecordTable {
    static constexpr auto desc = json_record(tag<T>{});
    static constexpr RecordInfo info{desc.name, desc.kind, desc.fields.data(), desc.fields.size()};
};

// --- value codecs --------------------------------------------------------------------------------

template <class T>
struct Codec;

template <>
struct Codec<std::string> {
    static bool read(Reader& r, std::string& v) { return r.read_string(v); }
    static void write(Writer& w, const std::string& v) { w.string(v); }
    static bool parse_text(std::string_view s, std::string& v, std::string&) {
        v.assign(s);
        return true;
    }
};

template <>
struct Codec<bool> {
    static bool read(Reader& r, bool& v) { return r.read_bool(v); }
    static void write(Writer& w, bool v) { w.boolean(v); }
    static bool parse_text(std::string_view s, bool& v, std::string& e) { return parse_query_bool(s, v, e); }
};

template <class T>
constexpr std::string_view int_type_word() {
    if constexpr (std::is_same_v<T, std::uint8_t>)
        return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>)
        return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>)
        return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return "i32";
    else
        return "i64";
}

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) struct Codec<T> {
    static bool read(Reader& r, T& v) {
        if constexpr (std::is_unsigned_v<T>) {
            std::uint64_t x;
            if (!r.read_u64(x, int_type_word<T>(), std::numeric_limits<T>::max())) return false;
            v = static_cast<T>(x);
        } else {
            std::int64_t x;
            if (!r.read_i64(x, int_type_word<T>(), std::numeric_limits<T>::min(), std::numeric_limits<T>::max()))
                return false;
            v = static_cast<T>(x);
        }
        return true;
    }
    static void write(Writer& w, T v) {
        if constexpr (std::is_unsigned_v<T>)
            w.u64(v);
        else
            w.i64(v);
    }
    static bool parse_text(std::string_view s, T& v, std::string& e) {
        if constexpr (std::is_unsigned_v<T>) {
            std::uint64_t x;
            if (!parse_query_u64(s, std::numeric_limits<T>::max(), x, e)) return false;
            v = static_cast<T>(x);
        } else {
            std::int64_t x;
            if (!parse_query_i64(s, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), x, e)) return false;
            v = static_cast<T>(x);
        }
        return true;
    }
};

template <class T>
requires std::is_floating_point_v<T>
struct Codec<T> {
    static bool read(Reader& r, T& v) {
        double x;
        if (!r.read_f64(x, std::is_same_v<T, float> ? "f32" : "f64")) return false;
        v = static_cast<T>(x);
        return true;
    }
    static void write(Writer& w, T v) { w.f64(static_cast<double>(v)); }
    static bool parse_text(std::string_view s, T& v, std::string& e) {
        double x;
        if (!parse_query_f64(s, x, e)) return false;
        v = static_cast<T>(x);
        return true;
    }
};

template <>
struct Codec<std::filesystem::path> {
    static bool read(Reader& r, std::filesystem::path& v) {
        int c = r.peek_ws();
        if (c != '"') {
            if (c < 0) return r.fail_peek(ErrorKind::Eof, "EOF while parsing a value");
            return r.fail_invalid_type("path string");
        }
        r.bump();
        std::string s;
        if (!r.read_string_after_quote(s)) return false;
        v = std::filesystem::path(std::move(s));
        return true;
    }
    static void write(Writer& w, const std::filesystem::path& v) { w.string(v.native()); }
    static bool parse_text(std::string_view s, std::filesystem::path& v, std::string&) {
        v = std::filesystem::path(std::string(s));
        return true;
    }
};

template <>
struct Codec<Value> {
    static bool read(Reader& r, Value& v) { return read_value(r, v); }
    static void write(Writer& w, const Value& v) { w.value(v); }
};

template <class T>
struct Codec<std::optional<T>> {
    static bool read(Reader& r, std::optional<T>& v) {
        bool was_null;
        if (!r.read_null_if_present(was_null)) return false;
        if (was_null) {
            v.reset();
            return true;
        }
        return Codec<T>::read(r, v.emplace());
    }
    static void write(Writer& w, const std::optional<T>& v) {
        if (v)
            Codec<T>::write(w, *v);
        else
            w.null();
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static bool read(Reader& r, std::vector<T>& v) {
        int c = r.peek_ws();
        if (c != '[') {
            if (c < 0) return r.fail_peek(ErrorKind::Eof, "EOF while parsing a value");
            return r.fail_invalid_type("a sequence");
        }
        if (!r.enter()) return false;
        r.bump();
        v.clear();
        bool first = true, more = false;
        for (std::size_t i = 0;; ++i) {
            if (!r.next_element(first, more)) {
                r.settle_after_failure(']');
                return false;
            }
            if (!more) break;
            if (!Codec<T>::read(r, v.emplace_back())) {
                r.push_index_segment(i);
                r.settle_after_failure(']');
                return false;
            }
        }
        r.bump();
        r.leave();
        return true;
    }
    static void write(Writer& w, const std::vector<T>& v) {
        w.begin_array();
        for (const auto& e : v) Codec<T>::write(w, e);
        w.end_array();
    }
};

template <class T>
struct Codec<std::map<std::string, T>> {
    static bool read(Reader& r, std::map<std::string, T>& v) {
        int c = r.peek_ws();
        if (c != '{') {
            if (c < 0) return r.fail_peek(ErrorKind::Eof, "EOF while parsing a value");
            return r.fail_invalid_type("a map");
        }
        if (!r.enter()) return false;
        r.bump();
        v.clear();
        bool first = true, more = false;
        std::string_view key;
        std::string scratch;
        for (;;) {
            if (!r.next_key(first, more, key, scratch)) {
                r.settle_after_failure('}');
                return false;
            }
            if (!more) break;
            T& slot = v[std::string(key)];
            slot = T{};
            if (!r.parse_colon()) {
                r.settle_after_failure('}');
                return false;
            }
            if (!Codec<T>::read(r, slot)) {
                r.push_key_segment(key);
                r.settle_after_failure('}');
                return false;
            }
        }
        r.bump();
        r.leave();
        return true;
    }
    static void write(Writer& w, const std::map<std::string, T>& v) {
        w.begin_object();
        for (const auto& [k, e] : v) {
            w.key(k);
            Codec<T>::write(w, e);
        }
        w.end_object();
    }
};

template <Record T>
struct Codec<T> {
    static bool read(Reader& r, T& v) { return read_record(r, RecordTable<T>::info, &v); }
    static void write(Writer& w, const T& v) { write_record(w, RecordTable<T>::info, &v); }
};

template <FixedSet E>
struct Codec<E> {
    static constexpr auto desc = json_enum(tag<E>{});
    static bool read(Reader& r, E& v) {
        std::size_t index;
        if (!read_fixed_name(r, desc.names.data(), desc.names.size(), index)) return false;
        v = static_cast<E>(index);
        return true;
    }
    static void write(Writer& w, E v) { w.string(desc.names[static_cast<std::size_t>(v)]); }
    static std::string_view name(E v) { return desc.names[static_cast<std::size_t>(v)]; }
};

template <TaggedUnion V>
struct Codec<V> {
    static constexpr auto desc = json_union(tag<V>{});

    template <std::size_t I>
    static bool read_alternative(Reader& inner, V& v, std::size_t skip) {
        using Alt = std::variant_alternative_t<I, V>;
        return read_record(inner, RecordTable<Alt>::info, &v.template emplace<I>(), skip);
    }
    template <std::size_t... I>
    static bool dispatch(Reader& inner, V& v, std::size_t index, std::size_t skip, std::index_sequence<I...>) {
        bool ok = false;
        (void)((index == I ? (ok = read_alternative<I>(inner, v, skip), true) : false) || ...);
        return ok;
    }

    static bool read(Reader& r, V& v) {
        std::size_t index, start, end;
        bool array_form;
        int depth = r.remaining_depth();
        if (!scan_tagged(r, desc.name, desc.tag_key, desc.names.data(), desc.names.size(), index, start, end,
                         array_form))
            return false;
        // The variant reads its fields from the members held aside (the tag member is not one
        // of them and is skipped as an unlisted key).
        std::string_view span(r.cursor() - (r.offset() - start), end - start);
        Reader inner(span, Reader::Source::Content, r.track_path());
        inner.set_remaining_depth(depth);
        if (dispatch(inner, v, index, array_form ? 1 : 0, std::make_index_sequence<std::variant_size_v<V>>{}))
            return true;
        return adopt_content_error(r, inner);
    }
    static void write(Writer& w, const V& v) {
        std::visit(
            [&](const auto& alt) {
                using Alt = std::decay_t<decltype(alt)>;
                w.begin_object();
                w.key(desc.tag_key);
                w.string(desc.names[v.index()]);
                write_record_members(w, RecordTable<Alt>::info, &alt);
                w.end_object();
            },
            v);
    }
};

// Free-form records: every member of an object, any key, held as a JSON value in `members`
// (no array form; anything but an object fails naming "struct <name>").
//     struct CreateBody { json::Value members = json::Value::object(); };
//     constexpr std::string_view json_free_form(json::tag<CreateBody>) { return "CreateBody"; }
template <class T>
concept FreeForm = requires(T& t) {
    json_free_form(tag<T>{});
    t.members;
};

template <FreeForm T>
struct Codec<T> {
    static bool read(Reader& r, T& v) {
        int c = r.peek_ws();
        if (c == '{') return read_value(r, v.members);
        if (c < 0) return r.fail_peek(ErrorKind::Eof, "EOF while parsing a value");
        return r.fail_invalid_type(std::string("struct ") + std::string(json_free_form(tag<T>{})));
    }
    static void write(Writer& w, const T& v) { w.value(v.members); }
};

// --- field declarations ----------------------------------------------------------------------------

namespace detail {

template <class>
struct member_of;
template <class C, class T>
struct member_of<T C::*> {
    using cls = C;
    using type = T;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
concept QueryParsable = requires(std::string_view s, T& v, std::string& e) {
    Codec<T>::parse_text(s, v, e);
};

template <auto M, Presence P>
bool field_read(Reader& r, void* obj) {
    using C = typename member_of<decltype(M)>::cls;
    using T = typename member_of<decltype(M)>::type;
    T& f = static_cast<C*>(obj)->*M;
    if constexpr (P == Presence::Optional || P == Presence::OptionalDefaulted) {
        static_assert(is_optional<T>::value, "optional fields are std::optional members");
        bool was_null;
        if (!r.read_null_if_present(was_null)) return false;
        if (was_null) {
            f.reset();
            return true;
        }
        return Codec<typename T::value_type>::read(r, f.emplace());
    } else if constexpr (P == Presence::ZeroWhenNull) {
        bool was_null;
        if (!r.read_null_if_present(was_null)) return false;
        if (was_null) {
            f = T{};
            return true;
        }
        return Codec<T>::read(r, f);
    } else {
        return Codec<T>::read(r, f);
    }
}

template <auto M>
void field_write(Writer& w, const void* obj) {
    using C = typename member_of<decltype(M)>::cls;
    using T = typename member_of<decltype(M)>::type;
    Codec<T>::write(w, static_cast<const C*>(obj)->*M);
}

template <auto M>
bool field_is_absent(const void* obj) {
    using C = typename member_of<decltype(M)>::cls;
    using T = typename member_of<decltype(M)>::type;
    if constexpr (is_optional<T>::value)
        return !(static_cast<const C*>(obj)->*M).has_value();
    else
        return false;
}

template <auto M>
bool field_read_query(std::string_view s, void* obj, std::string& e) {
    using C = typename member_of<decltype(M)>::cls;
    using T = typename member_of<decltype(M)>::type;
    T& f = static_cast<C*>(obj)->*M;
    if constexpr (is_optional<T>::value)
        return Codec<typename T::value_type>::parse_text(s, f.emplace(), e);
    else
        return Codec<T>::parse_text(s, f, e);
}

template <auto M>
constexpr auto query_reader() -> bool (*)(std::string_view, void*, std::string&) {
    using T = typename member_of<decltype(M)>::type;
    if constexpr (is_optional<T>::value) {
        if constexpr (QueryParsable<typename T::value_type>)
            return &field_read_query<M>;
        else
            return nullptr;
    } else if constexpr (QueryParsable<T>) {
        return &field_read_query<M>;
    } else {
        return nullptr;
    }
}

template <auto M, Presence P>
constexpr FieldDesc make_field(std::string_view key, Absent absent) {
    return FieldDesc{key, P, absent, &field_read<M, P>, &field_write<M>, &field_is_absent<M>, query_reader<M>()};
}

}  // namespace detail

template <auto M>
constexpr FieldDesc required(std::string_view key) {
    return detail::make_field<M, Presence::Required>(key, Absent::Null);
}
template <auto M>
constexpr FieldDesc optional(std::string_view key, Absent absent = Absent::Null) {
    return detail::make_field<M, Presence::Optional>(key, absent);
}
template <auto M>
constexpr FieldDesc optional_defaulted(std::string_view key, Absent absent = Absent::Null) {
    return detail::make_field<M, Presence::OptionalDefaulted>(key, absent);
}
template <auto M>
constexpr FieldDesc defaulted(std::string_view key) {
    return detail::make_field<M, Presence::Defaulted>(key, Absent::Null);
}
template <auto M>
constexpr FieldDesc zero_when_null(std::string_view key) {
    return detail::make_field<M, Presence::ZeroWhenNull>(key, Absent::Null);
}

template <class T, class... F>
constexpr RecordDesc<T, sizeof...(F)> record(std::string_view name, F... fields) {
    static_assert(sizeof...(F) <= 64, "records hold at most 64 fields");
    return {name, RecordKind::Struct, {fields...}};
}
template <class T, class... F>
constexpr RecordDesc<T, sizeof...(F)> struct_variant(std::string_view name, F... fields) {
    static_assert(sizeof...(F) <= 64, "records hold at most 64 fields");
    return {name, RecordKind::StructVariant, {fields...}};
}

// The record without fields: reads from any object and from the empty array.
struct Nothing {};
constexpr auto json_record(tag<Nothing>) { return record<Nothing>("Nothing"); }

// --- entry points ------------------------------------------------------------------------------------

template <class T>
bool read_into(Reader& r, T& v) {
    return Codec<T>::read(r, v);
}

template <class T>
void write_into(Writer& w, const T& v) {
    Codec<T>::write(w, v);
}

template <class T>
std::expected<T, ReadError> read_detailed(std::string_view bytes, bool track_path = false) {
    Reader r(bytes, Reader::Source::Text, track_path);
    T v{};
    if (!Codec<T>::read(r, v) || !r.expect_end()) return std::unexpected(r.take_error());
    return v;
}

template <class T>
Result<T> read(std::string_view bytes) {
    auto v = read_detailed<T>(bytes);
    if (!v) return fail(v.error().text());
    return std::move(*v);
}

template <class T>
std::expected<T, ReadError> from_value_detailed(const Value& value) {
    std::string text = write_compact(value);
    Reader r(text, Reader::Source::Value);
    T v{};
    if (!Codec<T>::read(r, v)) return std::unexpected(r.take_error());
    return v;
}

template <class T>
Result<T> from_value(const Value& value) {
    auto v = from_value_detailed<T>(value);
    if (!v) return fail(v.error().text());
    return std::move(*v);
}

template <Record T>
std::expected<T, ReadError> read_query(std::string_view query) {
    T v{};
    ReadError e;
    if (!read_query_record(query, RecordTable<T>::info, &v, e)) return std::unexpected(std::move(e));
    return v;
}

template <class T>
std::string write(const T& v) {
    Writer w(false);
    Codec<T>::write(w, v);
    return w.take();
}

template <class T>
std::string write_pretty(const T& v) {
    Writer w(true);
    Codec<T>::write(w, v);
    return w.take();
}

template <class T>
Value to_value(const T& v) {
    // Written records are always well-formed JSON, so the round trip cannot fail.
    auto parsed = parse_value_detailed(write(v));
    return parsed ? std::move(*parsed) : Value();
}

}  // namespace tavik::json
