#include "tavik/desktop/app_info.hpp"

#include <algorithm>
#include <cmath>

namespace tavik::desktop {

std::string_view update_endpoint() { return TAVIK_DESKTOP_UPDATE_ENDPOINT; }

const std::array<std::uint8_t, kIconSize * kIconSize * 4>& window_icon_rgba() {
    // A teal rounded square with a white "T", drawn once (anti-aliased corners).
    static const auto icon = [] {
        std::array<std::uint8_t, kIconSize * kIconSize * 4> px{};
        constexpr double radius = 7;
        for (int y = 0; y < kIconSize; ++y) {
            for (int x = 0; x < kIconSize; ++x) {
                const double cx = std::clamp(x + 0.5, radius, kIconSize - radius);
                const double cy = std::clamp(y + 0.5, radius, kIconSize - radius);
                const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
                const double cover = std::clamp(radius + 0.5 - d, 0.0, 1.0);
                const bool bar = y >= 7 && y < 11 && x >= 7 && x < 25;
                const bool stem = y >= 11 && y < 26 && x >= 14 && x < 18;
                std::uint8_t* p = &px[static_cast<std::size_t>((y * kIconSize + x) * 4)];
                if (bar || stem) {
                    p[0] = p[1] = p[2] = 255;
                } else {
                    p[0] = 0x14, p[1] = 0x8f, p[2] = 0x86;
                }
                p[3] = static_cast<std::uint8_t>(std::lround(cover * 255));
            }
        }
        return px;
    }();
    return icon;
}

}  // namespace tavik::desktop
