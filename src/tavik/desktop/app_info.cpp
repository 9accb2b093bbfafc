/*
 * Supplies the update feed address fixed at build time and the window icon, which is drawn once on
 * first use and from then on handed out by reference.
 */
#include "tavik/desktop/app_info.hpp"

#include <algorithm>

#include "tavik/desktop/icon.hpp"

namespace tavik::desktop {

std::string_view update_endpoint() { return TAVIK_DESKTOP_UPDATE_ENDPOINT; }

const std::array<std::uint8_t, kIconSize * kIconSize * 4>& window_icon_rgba() {
    static const auto icon = [] {
        std::array<std::uint8_t, kIconSize * kIconSize * 4> px{};
        const auto drawn = icon_rgba(kIconSize);
        std::copy(drawn.begin(), drawn.end(), px.begin());
        return px;
    }();
    return icon;
}

}  // namespace tavik::desktop
