#pragma once
// The window application: what the window keeps between frames, the
// once-per-frame update with its three panels, and session control.
//
// The shell creates a `CustomerApp` once the native window exists (through
// the creation callback of run_window), calls `update` once per frame and
// `on_exit` when the window closes, all on the main thread. The session runs
// on the runtime's workers; it and the repair workers write the shared status
// and then call the repaint callback, which wakes the shell's event loop from
// any thread.
//
// Each frame `update`, in this order: asks for a repaint in 250 ms (so uptime
// and counters stay current without busy redrawing); starts the session if
// autostart is pending; takes the new log entries into the tail (at most
// 1000); decides light or dark and re-applies the style when that changed;
// copies the status and the counters; copies the token to the clipboard once
// (the first frame); then draws the top panel (header), the bottom panel
// (activity and log) and the central panel (main panel, in a scroll area).
//
// For the panels (app/panels.hpp) the object exposes, as public members:
//   settings, tools_dir, logs_dir, ui_font   read only
//   log_tail                                 read only: oldest first, <= 1000
//   logo                                     read only: the header's texture
//   shared_status                            snapshot() for the support report;
//                                            the repair workers write through it
//   notice, set_notice()                     the transient message
//   theme_choice, applied_dark               the theme button changes both
//                                            (applied_dark back to nullopt)
//   dark                                     this frame's light/dark decision
//   start(), stop()                          the Start and Stop buttons
//   token_copied_once()                      read only
// and the frame's copies are handed to show_main_panel directly.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/gui.hpp"
#include "config/settings.hpp"
#include "fonts/style.hpp"
#include "logging/log_buffer.hpp"
#include "rt/runtime.hpp"
#include "status/status.hpp"

namespace nebu::app {

inline constexpr std::string_view kAppTarget = "nebu_bridge_customer::app";

// How long a notice is shown.
inline constexpr std::chrono::milliseconds kNoticeFresh{2000};
// The window redraws at least this often (uptime, counters).
inline constexpr std::chrono::milliseconds kRepaintEvery{250};
// The log tail keeps the newest entries up to this count.
inline constexpr std::size_t kLogTailMax = 1000;
// The texture name of the header logo.
inline constexpr std::string_view kLogoTextureName = "tovel-logo";

using MonoClock = std::chrono::steady_clock;

// The window's transient message. A newer one replaces the older; nothing
// removes it, it only stops being fresh.
struct Notice {
  std::string text;
  MonoClock::time_point shown_at;

  // Less than 2 s since it was set, or the clock reads earlier than that.
  bool fresh(MonoClock::time_point now = MonoClock::now()) const {
    return now < shown_at || now - shown_at < kNoticeFresh;
  }
};

// One frame's copy of the tunnel counters, each read on its own.
struct TunnelCounters {
  std::uint64_t streams_opened = 0;
  std::uint64_t open_failures = 0;
  std::uint64_t bytes_up = 0;
  std::uint64_t bytes_down = 0;
  std::uint64_t queue_full_closes = 0;
  bool peer_online = false;

  static TunnelCounters read(const mux::TunnelStats& s);
};

// The body of a session: run_session, or a stand-in in tests.
using SessionRunner = std::function<asio::awaitable<void>(std::shared_ptr<customer::SharedStatus>,
                                                          customer::SessionConfig, customer::StopSignal,
                                                          asio::thread_pool& blocking)>;

// What run_window hands to each new application object.
struct AppLaunchData {
  rt::Runtime* runtime = nullptr;
  std::filesystem::path marker_file;
  std::shared_ptr<std::atomic<bool>> window_created;
  config::Settings settings;
  std::filesystem::path tools_dir;
  std::filesystem::path logs_dir;
  std::shared_ptr<logging::LogBuffer> log_buffer;
  bool autostart = false;
  // What Start runs on the runtime (run_window passes run_session).
  SessionRunner run_session;
};

// The relay endpoint URLs of a session: each relay URL of the settings, in
// order, joined with "bridge", then "?token=" and the percent-encoded token.
std::vector<std::string> relay_endpoint_urls(const config::Settings& settings);
// What Start hands to a new session.
customer::SessionConfig session_config_for(const config::Settings& settings, const std::filesystem::path& tools_dir);
// The status a new window starts from.
customer::SessionStatus initial_status(const config::Settings& settings, const std::filesystem::path& logs_dir);

class CustomerApp : public GuiApp {
 public:
  // Marks the window as created (flag, then marker file), installs the fonts,
  // uploads the logo, creates the shared status with the shell's repaint
  // callback and logs "customer app started". Never fails.
  static std::unique_ptr<CustomerApp> create(Gui& gui, AppLaunchData data);

  void update(Gui& gui) override;
  void on_exit() override;

  // Start: only in the Idle and Failed phases; a new stop signal, Starting
  // (Connecting, attempt 1), and the session spawned on the runtime.
  void start();
  // Stop: signals and drops the session's handle; Starting, Running and
  // Stopping become Stopping.
  void stop();

  void set_notice(std::string text) { notice = Notice{std::move(text), MonoClock::now()}; }
  bool token_copied_once() const { return token_copied_once_; }
  std::uint64_t last_log_seq() const { return last_log_seq_; }

  // --- read by the panels -------------------------------------------------
  config::Settings settings;
  std::filesystem::path tools_dir;
  std::filesystem::path logs_dir;
  std::string ui_font;
  std::vector<logging::LogEntry> log_tail;
  std::optional<Texture> logo;
  std::shared_ptr<customer::SharedStatus> shared_status;

  // --- changed by the panels ----------------------------------------------
  std::optional<Notice> notice;
  config::Theme theme_choice = config::Theme::Auto;
  // The style last given to ImGui (true: dark); nullopt makes the next frame
  // apply the style again.
  std::optional<bool> applied_dark;

  // --- this frame ---------------------------------------------------------
  bool dark = false;
  customer::SessionStatus snapshot;
  TunnelCounters counters;

  // The bottom panel's height, changed by dragging its top edge.
  float bottom_height = 150.0f;

 private:
  CustomerApp() = default;
  void draw_panels(Gui& gui);

  rt::Runtime* runtime_ = nullptr;
  SessionRunner run_session_;
  std::optional<customer::SessionHandle> session_handle_;
  std::uint64_t last_log_seq_ = 0;
  bool autostart_pending_ = false;
  bool token_copied_once_ = false;
};

// The dark flag for a theme choice: auto follows the system, and an unknown
// system theme counts as light.
bool dark_for(config::Theme choice, SystemTheme system);

}  // namespace nebu::app
