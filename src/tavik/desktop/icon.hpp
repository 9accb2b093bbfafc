#pragma once
// The program's icon, drawn at any size: the window, the tray and the installed icon files are
// all made from this one drawing.

#include <cstdint>
#include <vector>

namespace tavik::desktop {

// `size` × `size` RGBA, 8 bits a channel, rows from the top. The drawing is laid out on a grid of
// 32: at 32 it is the window's icon pixel for pixel, other sizes scale the grid.
std::vector<std::uint8_t> icon_rgba(int size);

}  // namespace tavik::desktop
