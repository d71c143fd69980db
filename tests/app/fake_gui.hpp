#pragma once
// A window shell without a window, for tests of what the application draws
// and asks for: an ImGui context of its own (no renderer), frames run on
// demand, and every request recorded.
#include <imgui.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "app/gui.hpp"

namespace nebu::testing {

class FakeGui : public app::Gui {
 public:
  FakeGui() {
    prev_ = ImGui::GetCurrentContext();
    ctx_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(ctx_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = ImVec2(1000, 760);
    io.DeltaTime = 1.0f / 60.0f;
  }
  ~FakeGui() override {
    ImGui::DestroyContext(ctx_);
    ImGui::SetCurrentContext(prev_);
  }
  FakeGui(const FakeGui&) = delete;
  FakeGui& operator=(const FakeGui&) = delete;

  // One frame of `app`, as the shell runs it (the atlas is built before the
  // first one).
  void frame(app::GuiApp& app) {
    ImGui::SetCurrentContext(ctx_);
    build_fonts();
    ImGui::NewFrame();
    app.update(*this);
    ImGui::Render();
  }
  void build_fonts() {
    ImGuiIO& io = ImGui::GetIO();
    if (!io.Fonts->IsBuilt()) {
      unsigned char* px = nullptr;
      int w = 0, h = 0;
      io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
      atlas_width = w;
      atlas_height = h;
    }
  }

  ImGuiContext* imgui() override { return ctx_; }
  void request_repaint() override { ++repaints_now; }
  void request_repaint_after(std::chrono::milliseconds d) override { repaint_delays.push_back(d); }
  std::function<void()> repaint_callback() override {
    return [c = callback_calls] { c->fetch_add(1); };
  }
  void copy_text(const std::string& text) override { clipboard.push_back(text); }
  app::SystemTheme system_theme() override { return theme; }
  std::optional<app::Texture> upload_texture(std::string_view name, const std::uint8_t*, int w, int h) override {
    app::Texture t{std::string(name), reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(textures.size() + 1)),
                   w, h};
    textures.push_back(t);
    return t;
  }

  app::SystemTheme theme = app::SystemTheme::Unknown;
  int repaints_now = 0;
  std::vector<std::chrono::milliseconds> repaint_delays;
  std::vector<std::string> clipboard;
  std::vector<app::Texture> textures;
  std::shared_ptr<std::atomic<int>> callback_calls = std::make_shared<std::atomic<int>>(0);
  int atlas_width = 0;
  int atlas_height = 0;

 private:
  ImGuiContext* prev_ = nullptr;
  ImGuiContext* ctx_ = nullptr;
};

}  // namespace nebu::testing
