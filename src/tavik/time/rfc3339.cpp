/*
 * Turns system-clock times into RFC 3339 text by splitting them into a calendar day and the time
 * since its midnight. The general form shifts the time by the offset and shortens the fraction,
 * and the plain UTC helpers call it with offset zero. The millisecond form does its own split, as
 * its fraction has a fixed width and it ends in "Z".
 */
#include "tavik/time/rfc3339.hpp"

#include <fmt/format.h>

namespace tavik::time {

std::string format_rfc3339(std::chrono::system_clock::time_point tp, int utc_offset_seconds) {
    using namespace std::chrono;
    auto local = tp + seconds(utc_offset_seconds);
    // floor rounds towards the past, so the time of day is never negative, even before 1970.
    auto days = floor<std::chrono::days>(local);
    year_month_day ymd{days};
    auto nanos = duration_cast<nanoseconds>(local - days).count();
    long long secs_of_day = nanos / 1'000'000'000;
    long long frac = nanos % 1'000'000'000;
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                  secs_of_day / 3600, secs_of_day / 60 % 60, secs_of_day % 60);
    if (frac != 0) {
        // The coarsest unit is tried first: 120,000,000 ns prints as .120, while 123,456,700 ns is
        // no whole number of microseconds and prints as .123456700.
        if (frac % 1'000'000 == 0)
            out += fmt::format(".{:03}", frac / 1'000'000);
        else if (frac % 1'000 == 0)
            out += fmt::format(".{:06}", frac / 1'000);
        else
            out += fmt::format(".{:09}", frac);
    }
    int off = utc_offset_seconds;
    char sign = off < 0 ? '-' : '+';
    // With the sign taken off first, -19800 gives 5 hours and 330 % 60 = 30 minutes: "-05:30".
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
    return out;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point tp) { return format_rfc3339(tp, 0); }

std::string rfc3339_utc_now() { return rfc3339_utc(std::chrono::system_clock::now()); }

std::string rfc3339_utc_millis(std::chrono::system_clock::time_point tp) {
    using namespace std::chrono;
    auto ms = floor<milliseconds>(tp);
    auto days = floor<std::chrono::days>(ms);
    year_month_day ymd{days};
    long long ms_of_day = (ms - days).count();
    long long secs_of_day = ms_of_day / 1000;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), secs_of_day / 3600,
                       secs_of_day / 60 % 60, secs_of_day % 60, ms_of_day % 1000);
}

}  // namespace tavik::time
