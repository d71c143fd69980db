#include "app/app.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <fstream>

#include "app/assets.hpp"
#include "app/panels.hpp"
#include "config/token.hpp"
#include "fonts/fonts.hpp"
#include "logging/log.hpp"
#include "product/relay_mask.hpp"
#include "net/relay_url.hpp"
#include "rt/task.hpp"

namespace nebu::app {

namespace {

using customer::SessionPhase;

bool is_busy(SessionPhase p) {
  return p == SessionPhase::Starting || p == SessionPhase::Running || p == SessionPhase::Stopping;
}

// The task that Start spawns: run the session to its end. Nothing waits
// for it; a fatal error inside goes to the process's hook.
asio::awaitable<void> session_task(SessionRunner run, std::shared_ptr<customer::SharedStatus> status,
                                   customer::SessionConfig config, customer::StopSignal stop,
                                   asio::thread_pool& blocking) {
  co_await run(std::move(status), std::move(config), std::move(stop), blocking);
}

std::optional<Texture> upload_logo(Gui& gui) {
  auto img = decode_png(logo_png());
  if (!img) return std::nullopt;
  return gui.upload_texture(kLogoTextureName, img->pixels.data(), img->width, img->height);
}

// Panel frames.
constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                         ImGuiWindowFlags_NoFocusOnAppearing;
constexpr float kBottomMinHeight = 110.0f;
// The band around the bottom panel's top edge that can be dragged.
constexpr float kSplitterGrab = 6.0f;

// A panel's frame is the style its window begins with; popped at once after
// Begin, so that pop-ups and hover texts inside keep the common style.
void push_panel_frame(ImVec2 padding, Color fill) {
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, fill.vec4());
}
void pop_panel_frame() {
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
}

}  // namespace

TunnelCounters TunnelCounters::read(const mux::TunnelStats& s) {
  TunnelCounters c;
  c.streams_opened = s.streams_opened.load(std::memory_order_relaxed);
  c.open_failures = s.open_failures.load(std::memory_order_relaxed);
  c.bytes_up = s.bytes_up.load(std::memory_order_relaxed);
  c.bytes_down = s.bytes_down.load(std::memory_order_relaxed);
  c.queue_full_closes = s.queue_full_closes.load(std::memory_order_relaxed);
  c.peer_online = s.peer_online.load(std::memory_order_relaxed);
  return c;
}

std::vector<std::string> relay_endpoint_urls(const config::Settings& settings) {
  std::vector<std::string> urls;
  urls.reserve(settings.relay_urls.size());
  const std::string token = net::percent_encode(settings.token);
  for (const auto& relay : settings.relay_urls) urls.push_back(net::join_url(relay, "bridge") + "?token=" + token);
  return urls;
}

customer::SessionConfig session_config_for(const config::Settings& settings, const std::filesystem::path& tools_dir) {
  customer::SessionConfig c;
  c.tools_dir = tools_dir;
  c.tunnel.relay_urls = relay_endpoint_urls(settings);
  c.tunnel.extra_ca = std::nullopt;
  c.tunnel.timeouts = net::DialTimeouts::from_env();
  c.tunnel.adb_port = settings.adb_port;
  c.adb_port = settings.adb_port;
  c.manage_adb = settings.manage_adb;
  return c;
}

customer::SessionStatus initial_status(const config::Settings& settings, const std::filesystem::path& logs_dir) {
  customer::SessionStatus s;
  s.active_relay = std::nullopt;
  s.relay_url = settings.relay_url;
  s.token = settings.token;
  s.token_source_text = std::string(config::token_source_label(settings.token_source)) + " (" +
                        config::mask_token(settings.token) + ")";
  s.config_path = settings.config_path.string();
  s.log_path = (logs_dir / "nebu-bridge.log").string();
  s.tunnel_state = customer::tunnel_state::Disconnected{};
  s.phase = SessionPhase::Idle;
  s.adb_state = customer::AdbState::unknown;
  return s;
}

bool dark_for(config::Theme choice, SystemTheme system) {
  switch (choice) {
    case config::Theme::Light:
      return false;
    case config::Theme::Dark:
      return true;
    case config::Theme::Auto:
      return system == SystemTheme::Dark;
  }
  return false;
}

std::unique_ptr<CustomerApp> CustomerApp::create(Gui& gui, AppLaunchData data) {
  // The watchdogs learn first that the window exists.
  if (data.window_created) data.window_created->store(true);
  if (!data.marker_file.empty()) {
    std::ofstream marker(data.marker_file, std::ios::binary | std::ios::trunc);
    marker << "window created";
  }

  std::unique_ptr<CustomerApp> app(new CustomerApp());
  app->runtime_ = data.runtime;
  app->run_session_ = std::move(data.run_session);
  app->settings = std::move(data.settings);
  app->tools_dir = std::move(data.tools_dir);
  app->logs_dir = std::move(data.logs_dir);

  app->ui_font = install_system_fonts(gui.imgui());
  app->logo = upload_logo(gui);

  app->shared_status =
      customer::SharedStatus::create(initial_status(app->settings, app->logs_dir), std::move(data.log_buffer));
  app->shared_status->set_repaint(gui.repaint_callback());

  NEBU_LOG_INFO(kAppTarget, "customer app started", logging::display("token", config::mask_token(app->settings.token)),
                logging::display("relay", mask_relay_url(app->settings.relay_url, app->settings.token)),
                logging::display("font", app->ui_font));

  app->autostart_pending_ = data.autostart;
  app->theme_choice = app->settings.theme;
  return app;
}

void CustomerApp::update(Gui& gui) {
  gui.request_repaint_after(kRepaintEvery);

  if (autostart_pending_) {
    autostart_pending_ = false;
    start();
  }

  if (auto fresh = shared_status->logs()->since(last_log_seq_); !fresh.empty()) {
    last_log_seq_ = fresh.back().seq;
    log_tail.insert(log_tail.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
    if (log_tail.size() > kLogTailMax)
      log_tail.erase(log_tail.begin(), log_tail.begin() + static_cast<std::ptrdiff_t>(log_tail.size() - kLogTailMax));
  }

  dark = dark_for(theme_choice, gui.system_theme());
  if (applied_dark != dark) {
    apply_style(gui.imgui(), dark);
    applied_dark = dark;
  }

  snapshot = shared_status->snapshot();
  counters = TunnelCounters::read(*shared_status->stats());

  // The token goes to the clipboard once, as stored (no relay suffix), so the
  // customer can paste it to the technician straight away.
  if (!token_copied_once_ && !snapshot.token.empty()) {
    token_copied_once_ = true;
    gui.copy_text(snapshot.token);
    set_notice("Token copied");
  }

  draw_panels(gui);
}

void CustomerApp::draw_panels(Gui& gui) {
  const Palette& pal = palette(dark);
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const ImVec2 origin = vp->WorkPos;
  const ImVec2 full = vp->WorkSize;

  // Top: as high as its contents, no separator, square.
  push_panel_frame(ImVec2(16, 12), pal.panel);
  ImGui::SetNextWindowPos(origin);
  ImGui::SetNextWindowSizeConstraints(ImVec2(full.x, 0), ImVec2(full.x, FLT_MAX));
  ImGui::Begin("##top_panel", nullptr, kPanelFlags | ImGuiWindowFlags_AlwaysAutoResize);
  pop_panel_frame();
  show_header(*this, gui, pal);
  const float top_h = ImGui::GetWindowHeight();
  ImGui::End();

  // Bottom: resizable from its top edge, at least 110 high, never pushing
  // the top panel away.
  const float room = std::max(kBottomMinHeight, full.y - top_h);
  bottom_height = std::clamp(bottom_height, kBottomMinHeight, room);
  const float bottom_y = origin.y + full.y - bottom_height;
  push_panel_frame(ImVec2(16, 10), pal.panel);
  ImGui::SetNextWindowPos(ImVec2(origin.x, bottom_y));
  ImGui::SetNextWindowSize(ImVec2(full.x, bottom_height));
  ImGui::Begin("##bottom_panel", nullptr, kPanelFlags);
  pop_panel_frame();
  {
    // The separator line on the panel's top edge, outside its padding.
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PushClipRectFullScreen();
    dl->AddRectFilled(ImVec2(origin.x, bottom_y), ImVec2(origin.x + full.x, bottom_y + 1), pal.border.u32());
    dl->PopClipRect();
  }
  show_bottom_panel(*this, gui, pal);
  ImGui::End();

  // Central: what is left, with the main panel in a scroll area that fills it.
  const float central_h = std::max(0.0f, bottom_y - (origin.y + top_h));
  push_panel_frame(ImVec2(16, 16), pal.background);
  ImGui::SetNextWindowPos(ImVec2(origin.x, origin.y + top_h));
  ImGui::SetNextWindowSize(ImVec2(full.x, central_h));
  ImGui::Begin("##central_panel", nullptr, kPanelFlags);
  pop_panel_frame();
  // The scroll area reaches over the panel's bottom margin to its edge: when
  // the main panel fits, the margin stays empty below it, and at the default
  // size the idle panel (help card, repair row, Details, hint) fits only so.
  const float bottom_margin = ImGui::GetCurrentWindow()->WindowPadding.y;
  ImGui::BeginChild("##main_scroll", ImVec2(0, ImGui::GetContentRegionAvail().y + bottom_margin), false);
  show_main_panel(*this, gui, dark, snapshot, counters);
  ImGui::EndChild();
  // The panel itself has nothing to scroll.
  ImGui::GetCurrentWindow()->DC.CursorMaxPos.y -= bottom_margin;
  ImGui::End();

  // The band that drags the bottom panel's top edge: a window of its own,
  // over the two panels it divides; the line lights up while it is used.
  ImGui::SetNextWindowPos(ImVec2(origin.x, bottom_y - kSplitterGrab / 2));
  ImGui::SetNextWindowSize(ImVec2(full.x, kSplitterGrab));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));  // exactly the band, no more
  // Unlike the panels it may come to the front: ImGui puts windows that may
  // not behind all others.
  ImGui::Begin("##bottom_splitter", nullptr,
               (kPanelFlags & ~ImGuiWindowFlags_NoBringToFrontOnFocus) | ImGuiWindowFlags_NoBackground);
  ImGui::PopStyleVar(2);
  ImGui::InvisibleButton("##drag", ImVec2(full.x, kSplitterGrab));
  if (ImGui::IsItemHovered() || ImGui::IsItemActive()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
    ImGui::GetWindowDrawList()->AddRectFilled(
        ImVec2(origin.x, bottom_y), ImVec2(origin.x + full.x, bottom_y + 1),
        ImGui::GetColorU32(ImGui::IsItemActive() ? ImGuiCol_SeparatorActive : ImGuiCol_SeparatorHovered));
  }
  if (ImGui::IsItemActive()) bottom_height -= ImGui::GetIO().MouseDelta.y;
  ImGui::End();
}

void CustomerApp::start() {
  if (is_busy(shared_status->snapshot().phase)) return;

  auto [handle, stop_signal] = customer::make_session_signal();
  // A handle left from a failed session is dropped without a stop: that
  // session has ended already.
  session_handle_ = std::move(handle);

  shared_status->update([](customer::SessionStatus& s) {
    s.phase = SessionPhase::Starting;
    s.tunnel_state = customer::tunnel_state::Connecting{1};
    s.last_error.reset();
    s.devices.clear();
    s.started = MonoClock::now();
  });

  auto config = session_config_for(settings, tools_dir);
  if (runtime_ && run_session_)
    rt::spawn_detached(runtime_->executor(), session_task(run_session_, shared_status, std::move(config),
                                                          std::move(stop_signal), runtime_->blocking_pool()));

  // A relay URL may carry a secret in its query; the log never does.
  NEBU_LOG_INFO(kAppTarget, "start requested",
                logging::display("relay", mask_relay_url(settings.relay_url, settings.token)));
}

void CustomerApp::stop() {
  auto handle = std::exchange(session_handle_, std::nullopt);
  // Stopping is written before the session hears of the stop: its Idle then
  // always comes after, and can never be overwritten by a late Stopping
  // (which would leave Start disabled for good).
  shared_status->update([](customer::SessionStatus& s) {
    if (is_busy(s.phase)) s.phase = SessionPhase::Stopping;
  });
  if (handle) handle->stop();

  NEBU_LOG_INFO(kAppTarget, "stop requested");
}

void CustomerApp::on_exit() {
  if (auto handle = std::exchange(session_handle_, std::nullopt)) handle->stop();
}

}  // namespace nebu::app
