/*
 * Computes each pixel on its own from its centre. The distance to a clamped point gives the alpha
 * of the rounded corner, and the centre mapped to the grid decides between the letter's white and
 * the teal. Colour is written in full even where alpha is 0, so the alpha is straight, not
 * premultiplied.
 */
#include "tavik/desktop/icon.hpp"

#include <algorithm>
#include <cmath>

namespace tavik::desktop {

std::vector<std::uint8_t> icon_rgba(int size) {
    // A teal rounded square with a white "T" (anti-aliased corners), on a grid of 32 units.
    constexpr double kGrid = 32;
    const double unit = size / kGrid;
    const double radius = 7 * unit;
    std::vector<std::uint8_t> px(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const double cx = std::clamp(x + 0.5, radius, size - radius);
            const double cy = std::clamp(y + 0.5, radius, size - radius);
            const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
            // At size 32, pixel (1, 2) lies 7.106 from the corner centre (7, 7), so cover is 0.394
            // and alpha 100.
            const double cover = std::clamp(radius + 0.5 - d, 0.0, 1.0);
            const double gx = (x + 0.5) / unit;  // the pixel's centre on the grid
            const double gy = (y + 0.5) / unit;
            const bool bar = gy >= 7 && gy < 11 && gx >= 7 && gx < 25;
            const bool stem = gy >= 11 && gy < 26 && gx >= 14 && gx < 18;
            std::uint8_t* p = &px[(static_cast<std::size_t>(y) * static_cast<std::size_t>(size) + x) * 4];
            if (bar || stem) {
                p[0] = p[1] = p[2] = 255;
            } else {
                p[0] = 0x14, p[1] = 0x8f, p[2] = 0x86;
            }
            p[3] = static_cast<std::uint8_t>(std::lround(cover * 255));
        }
    }
    return px;
}

}  // namespace tavik::desktop
