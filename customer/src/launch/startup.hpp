#pragma once
// Start-up guards: the error file, the error box, the fatal-error hook and the
// two watchdogs that make a window that never appears leave a readable trace.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace nebu::app {

// The proof that the window was created, shared by the launcher, the window
// and the watchdogs.
struct StartupMarker {
  // temp folder / "nebu-bridge-window-{launcher pid}.ok"
  std::filesystem::path file;
  std::shared_ptr<std::atomic<bool>> window_created = std::make_shared<std::atomic<bool>>(false);

  // The watchdog child, once the launcher has started it. The child only
  // looks for the file, which a temp folder that takes no files never gets:
  // so the launcher ends the child itself once it has nothing left to guard
  // (the window stands, or the failure is reported).
  std::shared_ptr<platform::ProcessWatch> watchdog_child;

  static StartupMarker for_this_process();

  // Sets the flag and writes "window created" into the file (the window,
  // when it exists).
  void mark_window_created() const;
  // Writes "already reported" into the file and ends the watchdog child
  // (the launcher, when every renderer failed and the entry point reports
  // the failure itself).
  void mark_already_reported() const;
  // Ends the watchdog child, when there is one (again is harmless).
  void end_watchdog_child() const;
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

// SDL's box on Linux does not break lines, so a long line makes it wider
// than the screen. Its X11 box draws in the server's 12-point fixed font, 7 px
// a character at 75 dpi (a 259-character line gave 1843 px: 7 px each plus
// 30 px of border); 90 columns stay within 1024 px even with 10 px
// characters (the same font at 100 dpi) or a proportional font's widest.
inline constexpr std::size_t kBoxColumns = 90;
// `text` with every line longer than `columns` characters (UTF-8 code
// points) broken at its last blank that fits; a word longer than a line is
// cut after a path separator where it has one, else at the column.
std::string break_lines(std::string_view text, std::size_t columns);
// The text as a box shows it: broken to kBoxColumns.
std::string box_text(std::string_view text);

// A modal error box of box_text(text); returns when it is closed (at once
// without a display). Shows nothing under Wine.
void show_error_box(std::string_view caption, std::string_view text);
// The same with the information icon, shown under Wine too (the second
// instance's notice). Where it cannot be shown (no display), the text goes
// to standard error instead: the error box's callers have put it there
// already, this one has no other trace.
void show_info_box(std::string_view caption, std::string_view text);

// The error file in the launch folder, standard error, and the error box.
void report_startup_failure(std::string_view message);

// Installs the process-wide fatal-error hook (keeps and then calls the
// previous one).
void install_startup_fatal_error_hook();

// The in-process watchdog: started once by the launcher before its first
// renderer attempt; ends the process with 2 when no window exists in time,
// and ends `watchdog_child` (when given) once the window exists.
void startup_watchdog_thread(std::filesystem::path launch_folder, std::shared_ptr<std::atomic<bool>> window_created,
                             std::shared_ptr<platform::ProcessWatch> watchdog_child = nullptr);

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
// It guards only the process that started it: any other pid, and a
// launcher already gone, end it with 0 without touching anything.
int run_startup_watchdog(std::span<const std::string> args);

}  // namespace nebu::app
