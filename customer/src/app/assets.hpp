#pragma once
// The files the build embeds for the window (assets/), and their decoding.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace nebu::app {

// The logo, also the window icon: PNG, 512 x 512, 8-bit RGB.
std::span<const std::uint8_t> logo_png();

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // 8-bit RGBA, straight alpha, rows top down
};

// A PNG decoded to RGBA; nullopt when it cannot be decoded.
std::optional<RgbaImage> decode_png(std::span<const std::uint8_t> png);

}  // namespace nebu::app
