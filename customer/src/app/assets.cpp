/*
 * Gives access to the logo bytes linked into the program and turns PNG bytes into pixels that the
 * caller owns.
 */
#include "app/assets.hpp"

#include <stb_image.h>

#include <climits>

// Defined by the assembler files that assets/embed.cmake generates.
extern "C" {
extern const unsigned char nebu_embed_logo_png_data[];
extern const unsigned long long nebu_embed_logo_png_size;
}

namespace nebu::app {

std::span<const std::uint8_t> logo_png() {
  return {nebu_embed_logo_png_data, static_cast<std::size_t>(nebu_embed_logo_png_size)};
}

std::optional<RgbaImage> decode_png(std::span<const std::uint8_t> png) {
  // The decoder takes its length as an int, so a longer span must be turned away before the cast.
  if (png.empty() || png.size() > INT_MAX) return std::nullopt;
  int w = 0, h = 0, channels = 0;
  stbi_uc* px = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &channels, 4);
  if (!px) return std::nullopt;
  // Four channels were requested, so 512 x 512 pixels take 1,048,576 bytes whatever the file's own
  // format.
  RgbaImage img{w, h, std::vector<std::uint8_t>(px, px + static_cast<std::size_t>(w) * h * 4)};
  stbi_image_free(px);
  return img;
}

}  // namespace nebu::app
