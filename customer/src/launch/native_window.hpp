#pragma once
// The window shell: one native SDL window drawn by ImGui through one of the
// two renderers, its event loop, and the `Gui` services the application uses
// (repaints, clipboard, textures, the system theme).
//
// Renderers:
//   Gpu     SDL_Renderer (Direct3D on Windows; OpenGL or software here) with
//           ImGui's SDL_Renderer backend;
//   OpenGl  an OpenGL 3.0 context with ImGui's OpenGL 3 backend (GLSL 130);
//           a context older than 3.0 is refused, because the backend does not
//           report a shader the driver rejects.
// Without a display SDL falls back to its "offscreen" (or "dummy") video
// driver, where every renderer "works" and nothing is seen: the shell refuses
// those drivers, so that a start without a display fails like any other.
//
// The event loop sleeps in SDL's event wait until input arrives, a repaint is
// asked for (an SDL user event, pushed from any thread), or a requested delay
// has passed. After a frame with input one more frame follows at once, since
// ImGui settles a click or a hover in the frame after it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/gui.hpp"

namespace nebu::app {

enum class RendererKind : std::uint8_t { Gpu = 0, OpenGl = 1 };

struct WindowIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // 8-bit RGBA, straight alpha
};

struct WindowOptions {
  std::string title;
  int inner_width = 1000;
  int inner_height = 760;
  int min_width = 780;
  int min_height = 560;
  bool resizable = true;
  std::optional<WindowIcon> icon;
  RendererKind renderer = RendererKind::Gpu;
};

using AppCreator = std::function<std::unique_ptr<GuiApp>(Gui&)>;

// Opens the window, creates the application through `create` once the
// window and its renderer exist, and runs the event loop until the window is
// closed. Returns nullopt after that normal end, or the error with its causes
// ("could not create the OpenGL context: …"). An exception from the
// application leaves through here after the window is torn down.
std::optional<std::string> run_native(const WindowOptions& options, const AppCreator& create);

// The SDL video driver names the shell refuses, because they show nothing.
bool is_invisible_video_driver(const char* name);

}  // namespace nebu::app
