#pragma once
// The header's words: the theme switch and the version.
#include <string>

#include "config/portable.hpp"

namespace nebu::app {

inline constexpr const char* kHeaderSubtitle = "Remote ADB over a secure tunnel";
inline constexpr const char* kThemeHover = "Auto follows the Windows theme";

// "Theme: Auto", "Theme: Light" or "Theme: Dark".
std::string theme_button_label(config::Theme theme);

// One click of the theme button: auto → light → dark → auto.
config::Theme next_theme(config::Theme theme);

// "v0.1.0".
std::string version_label();

}  // namespace nebu::app
