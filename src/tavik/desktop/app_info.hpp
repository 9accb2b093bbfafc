#pragma once
// The shell's application constants: names, version, addresses and the built-in window icon.

#include <array>
#include <cstdint>
#include <string_view>

namespace tavik::desktop {

inline constexpr std::string_view kProductName = "Tavik";
inline constexpr std::string_view kAppVersion = "0.1.4";
inline constexpr std::string_view kAppIdentifier = "example.tavik.desktop";
// The web UI's development server; built programs always serve the embedded table.
inline constexpr std::string_view kDevPageAddress = "http://localhost:2000/";
inline constexpr std::string_view kDeepLinkScheme = "tavik";
// The scheme and host the embedded pages are served under; the daemon admits this origin.
inline constexpr std::string_view kPageScheme = "tavik-app";
inline constexpr std::string_view kPageOrigin = "tavik-app://localhost";

// The desktop update feed and the key its packages are signed with (build settings per profile).
std::string_view update_endpoint();
std::string_view update_public_key();

inline constexpr int kIconSize = 32;
// 32 × 32 RGBA, 8 bits a channel, rows from the top.
const std::array<std::uint8_t, kIconSize * kIconSize * 4>& window_icon_rgba();

}  // namespace tavik::desktop
