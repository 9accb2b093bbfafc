#include "tavik/update/silent_check.hpp"

#include <cstdio>
#include <optional>
#include <string>

#include "tavik/i18n/localize.hpp"
#include "tavik/log/log.hpp"
#include "tavik/update/cache.hpp"
#include "tavik/update/fetch.hpp"
#include "tavik/update/version.hpp"

namespace tavik::update {

boost::asio::awaitable<void> silent_update_check() {
    std::optional<std::string> latest;
    if (auto cache = read_update_cache();
        cache && is_fresh(*cache, unix_now()) && is_acceptable_version_text(cache->latest_version)) {
        latest = std::move(cache->latest_version);
    } else {
        auto fetched = co_await fetch_latest_version();
        if (!fetched) {
            TLOG_DEBUG("tavik::update", "silent update check failed (non-fatal)", {"error", fetched.error()});
            co_return;
        }
        write_update_cache(*fetched);
        latest = std::move(*fetched);
    }
    std::string current = current_version();
    if (parse_version(*latest) > parse_version(current)) {
        std::string hint = i18n::localize("cli.update.hint", {{"latest", *latest}, {"current", current}});
        // Yellow whatever NO_COLOR says: the hint is the one line meant to stand out.
        std::fprintf(stderr, "\x1b[33m%s\x1b[0m\n", hint.c_str());
    }
}

}  // namespace tavik::update
