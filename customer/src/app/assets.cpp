#include "app/assets.hpp"

// Defined by the assembler files that assets/embed.cmake generates.
extern "C" {
extern const unsigned char nebu_embed_logo_png_data[];
extern const unsigned long long nebu_embed_logo_png_size;
}

namespace nebu::app {

std::span<const std::uint8_t> logo_png() {
  return {nebu_embed_logo_png_data, static_cast<std::size_t>(nebu_embed_logo_png_size)};
}

}  // namespace nebu::app
