/*
 * Supplies the shell's delays: the defaults of Timings, changed by an environment variable only
 * where TAVIK_DESKTOP_TIMING_OVERRIDES is defined.
 */
#include "tavik/desktop/timings.hpp"

#include <charconv>
#include <cstdlib>

namespace tavik::desktop {

#ifdef TAVIK_DESKTOP_TIMING_OVERRIDES
Timings apply_timing_overrides(Timings base, std::string_view text) {
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        // Cut off before the item is examined, so that each continue below still moves the loop
        // forward.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view name = item.substr(0, eq), number = item.substr(eq + 1);
        long long ms = 0;
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), ms);
        // from_chars stops at the first character it cannot use, so "20x" parses as 20; comparing
        // end rejects it. Overflow sets ec, and negative delays are refused.
        if (ec != std::errc() || end != number.data() + number.size() || ms < 0) continue;
        const std::chrono::milliseconds value{ms};
        if (name == "fallback_ms")
            base.show_fallback = value;
        else if (name == "throttle_ms")
            base.save_throttle = value;
        else if (name == "retry_ms")
            base.instance_retry = value;
        else if (name == "update_delay_ms")
            base.update_startup_delay = value;
    }
    return base;
}
#endif

Timings shell_timings() {
    Timings t;
#ifdef TAVIK_DESKTOP_TIMING_OVERRIDES
    // An unset variable gives null, which must not become a string_view.
    if (const char* text = std::getenv("TAVIK_DESKTOP_TIMINGS")) t = apply_timing_overrides(t, text);
#endif
    return t;
}

}  // namespace tavik::desktop
