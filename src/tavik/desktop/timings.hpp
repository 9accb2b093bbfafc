#pragma once
// The shell's delays in one place, so tests can shorten them: unit tests pass their own values,
// and dev-profile builds take overrides from TAVIK_DESKTOP_TIMINGS
// ("fallback_ms=1500,throttle_ms=200,retry_ms=300,update_delay_ms=600000"). Other builds do not read it.

#include <chrono>
#include <string_view>

namespace tavik::desktop {

struct Timings {
    std::chrono::milliseconds save_throttle{500};          // between two saves of a moving window
    std::chrono::milliseconds show_fallback{30000};        // a window whose page never says ready is shown anyway
    std::chrono::milliseconds instance_retry{1000};        // a second copy keeps trying to reach the first
    std::chrono::milliseconds update_startup_delay{3000};  // from the windows being up to the first silent check
    std::chrono::seconds update_focus_gap{60};             // between two checks a window focus starts
    std::chrono::seconds update_cache_age{3600};           // how long a recorded check stays fresh
};

// The defaults, with the overrides of TAVIK_DESKTOP_TIMINGS in dev-profile builds.
Timings shell_timings();

#ifdef TAVIK_DESKTOP_TIMING_OVERRIDES
// `base` with the "name_ms=N" items of `text` applied; unknown names and bad numbers are skipped.
Timings apply_timing_overrides(Timings base, std::string_view text);
#endif

}  // namespace tavik::desktop
