#include "tavik/log/format.hpp"

#include <ctime>
#include <iterator>

#include <fmt/format.h>

#include "tavik/text/utf8.hpp"

namespace tavik::log {

namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

// The escaped value, cut to the field cap with the size of the whole value after the cut.
// Escaping only lengthens a text, so no more than the cap of the value needs escaping.
void append_field_value(std::string& out, std::string_view value) {
    const std::size_t start = out.size();
    append_escaped(out, text::truncate_utf8(value, kLogFieldBytes));
    const std::size_t written = out.size() - start;
    if (written <= kLogFieldBytes && value.size() <= kLogFieldBytes) return;
    const std::string_view escaped = std::string_view(out).substr(start);
    out.resize(start + text::truncate_utf8(escaped, kLogFieldBytes).size());
    fmt::format_to(std::back_inserter(out), "… ({} bytes)", value.size());
}

std::string_view level_colour(Level level) {
    switch (level) {
    case Level::Error:
        return "\x1b[31m";
    case Level::Warn:
        return "\x1b[33m";
    case Level::Info:
        return "\x1b[32m";
    case Level::Debug:
        return "\x1b[34m";
    case Level::Trace:
        return "\x1b[35m";
    }
    return "";
}

// localtime_r takes the time-zone lock and is the costliest part of a line; the date, time and
// offset only change once a second, so each thread keeps the last second's text.
struct SecondCache {
    std::time_t second = -1;
    char date_time[32] = {};  // "YYYY-MM-DDTHH:MM:SS"
    char offset[8] = {};      // "+08:00"
};

thread_local SecondCache t_cache;

void fill_cache(SecondCache& c, std::time_t secs) {
    std::tm tm{};
    localtime_r(&secs, &tm);
    std::strftime(c.date_time, sizeof c.date_time, "%Y-%m-%dT%H:%M:%S", &tm);
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    off /= 60;  // whole minutes
    fmt::format_to_n(c.offset, sizeof c.offset - 1, "{}{:02}:{:02}", sign, off / 60, off % 60);
    c.second = secs;
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t len;
        unsigned code;
        if (c < 0x20 || c == 0x7f) {
            len = 1;
            code = c;
        } else if (unsigned next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
                   c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            // U+0080..U+009F (C2 80..C2 9F): the C1 controls, NEL and CSI among them.
            len = 2;
            code = next;
        } else {
            continue;
        }
        out.append(text.substr(start, i - start));
        switch (code) {
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        default:
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", code);
            break;
        }
        i += len - 1;
        start = i + 1;
    }
    out.append(text.substr(start));
}

void append_rfc3339_local(std::string& out, std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ns_total / 1'000'000'000);
    long nanos = static_cast<long>(ns_total % 1'000'000'000);
    if (nanos < 0) {
        nanos += 1'000'000'000;
        --secs;
    }
    SecondCache& c = t_cache;
    if (c.second != secs) fill_cache(c, secs);
    out.append(c.date_time);
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0)
            fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0)
            fmt::format_to(std::back_inserter(out), ".{:06}", nanos / 1'000);
        else
            fmt::format_to(std::back_inserter(out), ".{:09}", nanos);
    }
    out.append(c.offset);
}

void append_line(std::string& out, std::chrono::system_clock::time_point t, Level level, std::string_view target,
                 std::string_view message, std::initializer_list<Field> fields, bool colour) {
    std::string_view name = level_name(level);
    if (colour) out.append(kDim);
    append_rfc3339_local(out, t);
    if (colour) out.append(kReset);
    out.push_back(' ');
    // The level is right-aligned to five columns so that messages line up.
    out.append(5 - std::min<size_t>(name.size(), 5), ' ');
    if (colour) out.append(level_colour(level));
    out.append(name);
    if (colour) out.append(kReset);
    out.push_back(' ');
    if (colour) out.append(kDim);
    out.append(target);
    out.push_back(':');
    if (colour) out.append(kReset);
    out.push_back(' ');
    append_escaped(out, message);
    for (const Field& f : fields) {
        out.push_back(' ');
        if (colour) out.append(kItalic);
        out.append(f.name);
        if (colour) out.append(kReset).append(kDim);
        out.push_back('=');
        if (colour) out.append(kReset);
        append_field_value(out, f.value);
    }
    out.push_back('\n');
}

}  // namespace tavik::log
