#pragma once
// The files the build embeds for the window (assets/).
#include <cstdint>
#include <span>

namespace nebu::app {

// The logo, also the window icon: PNG, 512 x 512, 8-bit RGB.
std::span<const std::uint8_t> logo_png();

}  // namespace nebu::app
