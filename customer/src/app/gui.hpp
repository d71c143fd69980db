#pragma once
// What the window application asks of the window shell, and what the shell
// asks of the application.
//
// The shell (launch/native_window) owns the native window, the renderer and
// the ImGui context; it creates the application once the window exists, calls
// `GuiApp::update` once per frame and `GuiApp::on_exit` when the window
// closes, all on the main thread. It draws a frame when input arrives, when a
// repaint was asked for, or when a delay asked for has passed; otherwise it
// sleeps in SDL's event wait.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

namespace nebu::app {

// The desktop's colour scheme as the shell reports it.
enum class SystemTheme : std::uint8_t { Unknown = 0, Light = 1, Dark = 2 };

// A texture uploaded through the shell; valid while the shell's window lives.
struct Texture {
  std::string name;
  ImTextureID id = nullptr;
  int width = 0;
  int height = 0;
};

class Gui {
 public:
  virtual ~Gui() = default;
  virtual ImGuiContext* imgui() = 0;

  // Draw another frame as soon as possible (main thread).
  virtual void request_repaint() = 0;
  // Draw another frame after `delay` at the latest (main thread).
  virtual void request_repaint_after(std::chrono::milliseconds delay) = 0;
  // A callback that asks for a repaint at once, from any thread, any number
  // of times, also after the window has gone (then it does nothing).
  virtual std::function<void()> repaint_callback() = 0;

  virtual void copy_text(const std::string& text) = 0;
  virtual SystemTheme system_theme() = 0;

  // Uploads 8-bit straight-alpha RGBA pixels (width * height * 4 bytes) with
  // linear filtering, edge clamping and no mipmaps; nullopt on failure.
  virtual std::optional<Texture> upload_texture(std::string_view name, const std::uint8_t* rgba, int width,
                                                int height) = 0;
};

class GuiApp {
 public:
  virtual ~GuiApp() = default;
  virtual void update(Gui& gui) = 0;
  virtual void on_exit() = 0;
};

}  // namespace nebu::app
