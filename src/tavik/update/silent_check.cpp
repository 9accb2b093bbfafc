#include "tavik/update/silent_check.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "tavik/async/blocking.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/log/log.hpp"
#include "tavik/update/cache.hpp"
#include "tavik/update/fetch.hpp"
#include "tavik/update/system_install.hpp"
#include "tavik/update/version.hpp"

namespace tavik::update {

namespace {

// Every command waits for the check, so a site that accepts and never answers may cost a
// second, not the update command's longer limits.
constexpr FetchLimits kSilentLimits{std::chrono::milliseconds(1000), std::chrono::milliseconds(1000)};

std::string hint_text(bool system, const std::string& latest, const std::string& current) {
    return i18n::localize(system ? "cli.update.system_hint" : "cli.update.hint",
                          {{"latest", latest}, {"current", current}});
}

}  // namespace

boost::asio::awaitable<void> silent_update_check() {
    std::optional<std::string> latest;
    auto cache = read_update_cache();
    const bool known = cache && is_acceptable_version_text(cache->latest_version);
    if (known && is_fresh(*cache, unix_now())) {
        latest = std::move(cache->latest_version);
    } else {
        auto fetched = co_await fetch_latest_version(kSilentLimits);
        if (!fetched) {
            TLOG_DEBUG("tavik::update", "silent update check failed (non-fatal)", {"error", fetched.error()});
            // A failed check counts as one: the commands of the next hour do not wait for the
            // site again. The newest version known so far stays known.
            write_update_cache(known ? cache->latest_version : current_version());
            co_return;
        }
        write_update_cache(*fetched);
        latest = std::move(*fetched);
    }
    std::string current = current_version();
    if (parse_version(*latest) > parse_version(current)) {
        // An install of the system is updated by its package manager, not by `tavik update`.
        auto ask = async::run_blocking<bool>([] { return program_owned_by_system(running_program()); });
        const bool system = co_await std::move(ask);
        std::string hint = hint_text(system, *latest, current);
        // Yellow whatever NO_COLOR says: the hint is the one line meant to stand out.
        std::fprintf(stderr, "\x1b[33m%s\x1b[0m\n", hint.c_str());
    }
}

}  // namespace tavik::update
