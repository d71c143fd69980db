#pragma once
// What the entry point hands to the window launcher, and the renderer choice.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "config/settings.hpp"
#include "logging/log_buffer.hpp"
#include "rt/runtime.hpp"

namespace nebu::app {

// The two renderers' names: the option values, the values of
// NEBU_BRIDGE_RENDERER and the words of the usage text. Four letters each,
// which keeps the usage text's columns aligned.
inline constexpr std::string_view kGpuRendererName = "sdlr";  // SDL_Renderer
inline constexpr std::string_view kGlRendererName = "ogl3";   // OpenGL 3

enum class RendererChoice : std::uint8_t { OpenGl = 0, Gpu = 1, Auto = 2 };

struct LaunchOptions {
  // Driven by its own thread for the life of the process.
  rt::Runtime* runtime = nullptr;
  config::Settings settings;
  std::filesystem::path tools_dir;
  std::filesystem::path logs_dir;
  std::shared_ptr<logging::LogBuffer> log_buffer;
  bool autostart = false;
};

}  // namespace nebu::app
