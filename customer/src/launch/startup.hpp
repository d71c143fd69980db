#pragma once
// Start-up guards: the error file, the error box, the fatal-error hook and the
// two watchdogs that make a window that never appears leave a readable trace.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace nebu::app {

// The proof that the window was created, shared by the launcher, the window
// and the watchdogs.
struct StartupMarker {
  // temp folder / "nebu-bridge-window-{launcher pid}.ok"
  std::filesystem::path file;
  std::shared_ptr<std::atomic<bool>> window_created = std::make_shared<std::atomic<bool>>(false);

  static StartupMarker for_this_process();

  // Sets the flag and writes "window created" into the file (the window,
  // when it exists).
  void mark_window_created() const;
  // Writes "already reported" into the file (the launcher, when every
  // renderer failed and the entry point reports the failure itself).
  void mark_already_reported() const;
  // Deletes the file; a missing file is not an error.
  void remove() const;
};

// True while the launcher has another renderer to try after the current one:
// the fatal-error hook stays silent then.
extern std::atomic<bool> another_renderer_pending;

// The text both watchdogs report (fixed; it says 30 seconds whatever the limit).
const std::string& no_window_message();

// The executable's folder, else the temp folder.
std::filesystem::path launch_dir();

inline constexpr const char* kStartupErrorFileName = "nebu-bridge-startup-error.txt";

// The error file's thirteen lines for `message`, naming `file` on the last.
std::string startup_error_text(std::string_view message, const std::filesystem::path& file);

// Writes "nebu-bridge-startup-error.txt" into `dir`, else into the temp folder;
// returns the file's text. Never fails.
std::string write_startup_error(const std::filesystem::path& dir, std::string_view message);

// A modal error box; returns when it is closed (at once without a display).
// Shows nothing under Wine.
void show_error_box(std::string_view caption, std::string_view text);
// The same with the information icon, shown under Wine too (the second
// instance's notice).
void show_info_box(std::string_view caption, std::string_view text);

// The error file in the launch folder, standard error, and the error box.
void report_startup_failure(std::string_view message);

// Installs the process-wide fatal-error hook (keeps and then calls the
// previous one).
void install_startup_fatal_error_hook();

// The in-process watchdog: started once by the launcher before its first
// renderer attempt; ends the process with 2 when no window exists in time.
void startup_watchdog_thread(std::filesystem::path launch_folder, std::shared_ptr<std::atomic<bool>> window_created);

// Its checks: `ticks` sleeps of `tick`; true when the flag was seen. The
// thread above is watch_for_window(…, 60, 500 ms) followed by the report.
bool watch_for_window(const std::atomic<bool>& window_created, int ticks, std::chrono::milliseconds tick);

// The seconds the launcher gives the watchdog child.
inline constexpr int kStartupWatchdogSeconds = 30;

// Lets the watchdog child end this process with exit code 2 (on Linux a
// signal handler). `main` installs it with the fatal-error hook, before the
// launcher can start the child.
void install_watchdog_termination_handler();

// The watchdog child mode: the arguments after "--startup-watchdog"
// (launcher pid, error file, marker file, seconds). Returns the exit code.
int run_startup_watchdog(std::span<const std::string> args);

}  // namespace nebu::app
