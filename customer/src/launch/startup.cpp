#include "launch/startup.hpp"

#include <SDL.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "product/launch_options.hpp"
#include "product/product.hpp"
#include "platform/platform.hpp"
#include "rt/panic.hpp"

namespace nebu::app {

std::atomic<bool> another_renderer_pending{false};

namespace {

// Both watchdog loops look this often.
constexpr std::chrono::milliseconds kWatchTick{500};
// The in-process watchdog's 60 ticks make the 30 s of the no-window message.
constexpr int kInProcessTicks = 60;
// How long the watchdog child gives the launcher to end after asking it to.
constexpr std::chrono::milliseconds kTerminateGrace{2000};

bool write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  return static_cast<bool>(out);
}

void write_stderr_line(std::string_view text) {
  // Without a usable standard error the write is simply lost.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// An unsigned decimal number with an optional leading "+" and nothing else.
template <class N>
std::optional<N> parse_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  N value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Ends the launcher with exit code 2; one too stuck to take the request is
// killed after a grace.
void end_launcher(platform::ProcessWatch& launcher) {
  if (!launcher.request_exit(2)) {
    auto ended = launcher.wait_exit(kTerminateGrace);
    if (!ended || ended.value()) return;
  }
  (void)launcher.kill(2);
  (void)launcher.wait_exit(kTerminateGrace);
}

bool marker_exists(const std::filesystem::path& marker) {
  std::error_code ec;
  return std::filesystem::exists(marker, ec) && !ec;
}

// False when the box could not be shown: it fails at once where there is
// no display to show it on.
bool show_box(Uint32 flags, std::string_view caption, std::string_view text) {
  const std::string c(caption);
  const std::string t = box_text(text);
  return SDL_ShowSimpleMessageBox(flags, c.c_str(), t.c_str(), nullptr) == 0;
}

}  // namespace

StartupMarker StartupMarker::for_this_process() {
  StartupMarker m;
  m.file = platform::temp_dir() / fmt::format("nebu-bridge-window-{}.ok", platform::current_pid());
  return m;
}

void StartupMarker::mark_window_created() const {
  window_created->store(true);
  write_file(file, "window created");
}

void StartupMarker::mark_already_reported() const {
  write_file(file, "already reported");
  end_watchdog_child();
}

void StartupMarker::end_watchdog_child() const {
  // The child holds nothing and writes nothing until its deadline: ending it
  // at once loses nothing.
  if (watchdog_child) (void)watchdog_child->kill(0);
}

void StartupMarker::remove() const {
  std::error_code ec;
  std::filesystem::remove(file, ec);
}

const std::string& no_window_message() {
  static const std::string text = fmt::format(
      "no window after 30 seconds.\n\nThe renderer did not initialise. This is typical of a Remote Desktop "
      "session, a virtual machine, or a video driver that cannot provide Direct3D 12 or OpenGL 3. Try "
      "`--renderer {}` or `--renderer {}`, run on the physical screen, or update the video driver.",
      kGlRendererName, kGpuRendererName);
  return text;
}

std::filesystem::path launch_dir() {
  if (auto exe = platform::current_exe(); exe && exe->has_parent_path()) return exe->parent_path();
  return platform::temp_dir();
}

std::string startup_error_text(std::string_view message, const std::filesystem::path& file) {
  return fmt::format(
      "{} {}\n"
      "the window could not be created\n"
      "\n"
      "{}\n"
      "\n"
      "Most common causes, in order:\n"
      "1. antivirus removed or blocked the exe (Windows Security > Protection history, then exclude the folder)\n"
      "2. the zip was not unblocked before extracting (right-click the zip > Properties > Unblock)\n"
      "3. no working Direct3D 12 / OpenGL: run on the physical console (not RDP), update the video driver, or try "
      "`--renderer {}` / `--renderer {}`\n"
      "4. the exe is on a read-only share, so the bundled adb cannot be extracted\n"
      "\n"
      "command for a visible report: nebu-bridge-customer.exe --doctor\n"
      "this file: {}\n",
      kProductName, kProductVersion, message, kGlRendererName, kGpuRendererName, file.string());
}

std::string write_startup_error(const std::filesystem::path& dir, std::string_view message) {
  std::filesystem::path path = dir / kStartupErrorFileName;
  std::string text = startup_error_text(message, path);
  if (write_file(path, text)) return text;
  path = platform::temp_dir() / kStartupErrorFileName;
  text = startup_error_text(message, path);
  write_file(path, text);  // a second failure leaves standard error and the box
  return text;
}

namespace {

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Characters (code points) in `s`.
std::size_t columns_of(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return !is_utf8_continuation(c); }));
}

// The bytes of the first `n` characters of `s`.
std::size_t bytes_of_columns(std::string_view s, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t seen = 0; at < s.size(); ++at) {
    if (!is_utf8_continuation(s[at]) && seen++ == n) break;
  }
  return at;
}

// One line (no line feed in it) broken into lines of at most `columns`.
void break_line(std::string_view line, std::size_t columns, std::string& out) {
  std::size_t used = 0;  // columns on the line being filled
  bool line_open = false;
  auto end_line = [&] {
    out += '\n';
    used = 0;
    line_open = false;
  };
  std::size_t at = 0;
  for (;;) {
    const auto blank = line.find(' ', at);
    std::string_view word = line.substr(at, blank == std::string_view::npos ? std::string_view::npos : blank - at);
    std::size_t width = columns_of(word);
    if (line_open && used + 1 + width <= columns) {
      out += ' ';
      out += word;
      used += 1 + width;
    } else {
      if (line_open) end_line();
      // A word longer than any line (a path) is cut, after a separator
      // where that keeps something on the line.
      while (width > columns) {
        std::size_t cut = bytes_of_columns(word, columns);
        const auto sep = word.substr(0, cut).find_last_of("/\\");
        if (sep != std::string_view::npos && sep > 0) cut = sep + 1;
        out += word.substr(0, cut);
        end_line();
        word.remove_prefix(cut);
        width = columns_of(word);
      }
      out += word;
      used = width;
      line_open = true;
    }
    if (blank == std::string_view::npos) break;
    at = blank + 1;
  }
}

}  // namespace

std::string break_lines(std::string_view text, std::size_t columns) {
  std::string out;
  out.reserve(text.size() + text.size() / std::max<std::size_t>(columns, 1) + 1);
  std::size_t at = 0;
  for (;;) {
    const auto lf = text.find('\n', at);
    break_line(text.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at), columns, out);
    if (lf == std::string_view::npos) break;
    out += '\n';
    at = lf + 1;
  }
  return out;
}

std::string box_text(std::string_view text) { return break_lines(text, kBoxColumns); }

void show_error_box(std::string_view caption, std::string_view text) {
  if (platform::running_under_wine()) return;
  show_box(SDL_MESSAGEBOX_ERROR, caption, text);
}

void show_info_box(std::string_view caption, std::string_view text) {
  if (!show_box(SDL_MESSAGEBOX_INFORMATION, caption, text)) write_stderr_line(text);
}

void report_startup_failure(std::string_view message) {
  const std::string text = write_startup_error(launch_dir(), message);
  write_stderr_line(text);
  show_error_box(version_text(), text);
}

void install_startup_fatal_error_hook() {
  auto previous = std::make_shared<rt::PanicHook>();
  // Installed while `main` is the only thread, so `previous` is filled in
  // before any fatal error can reach the new hook.
  *previous = rt::set_panic_hook([previous](const std::string& description) {
    // While another renderer can still be tried, a renderer that fails by a
    // fatal error is only the launcher's business.
    if (!another_renderer_pending.load()) report_startup_failure("panic: " + description);
    if (*previous) (*previous)(description);
  });
}

bool watch_for_window(const std::atomic<bool>& window_created, int ticks, std::chrono::milliseconds tick) {
  for (int i = 0; i < ticks; ++i) {
    std::this_thread::sleep_for(tick);
    if (window_created.load()) return true;
  }
  return false;
}

void startup_watchdog_thread(std::filesystem::path launch_folder, std::shared_ptr<std::atomic<bool>> window_created,
                             std::shared_ptr<platform::ProcessWatch> watchdog_child) {
  try {
    if (watch_for_window(*window_created, kInProcessTicks, kWatchTick)) {
      // The window stands, whether or not its marker could be written.
      if (watchdog_child) (void)watchdog_child->kill(0);
      return;
    }
    write_startup_error(launch_folder, no_window_message());
  } catch (...) {
    rt::report_fatal(rt::describe_exception(std::current_exception()));
    return;
  }
  // Whatever the main thread is doing: it has had its 30 seconds.
  std::_Exit(2);
}

void install_watchdog_termination_handler() { platform::install_exit_request_handler(); }

int run_startup_watchdog(std::span<const std::string> args) {
  const auto pid = args.size() > 0 ? parse_decimal<std::uint32_t>(args[0]) : std::nullopt;
  if (!pid || args.size() < 3) return 2;
  const std::filesystem::path error_file = args[1];
  const std::filesystem::path marker = args[2];
  const std::uint64_t seconds =
      (args.size() > 3 ? parse_decimal<std::uint64_t>(args[3]) : std::nullopt).value_or(kStartupWatchdogSeconds);

  // Only the launcher that started this child is ours to end.
  auto opened = platform::ProcessWatch::open_parent(*pid);
  if (!opened) return 0;
  platform::ProcessWatch& launcher = opened.value();
  // An answer that cannot be had counts as ended: nothing is left to guard.
  auto launcher_ended = [&launcher] {
    auto ended = launcher.has_exited();
    return !ended || ended.value();
  };

  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  // A limit beyond what the clock can hold waits for ever.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  const auto deadline = seconds >= static_cast<std::uint64_t>(room)
                            ? Clock::time_point::max()
                            : now + std::chrono::seconds(static_cast<std::int64_t>(seconds));

  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(kWatchTick);
    if (marker_exists(marker) || launcher_ended()) return 0;
  }
  if (marker_exists(marker) || launcher_ended()) return 0;

  const std::filesystem::path folder = error_file.has_parent_path() ? error_file.parent_path() : platform::temp_dir();
  const std::string text = write_startup_error(folder, no_window_message());
  write_stderr_line(text);
  end_launcher(launcher);
  show_error_box(version_text(), text);
  return 0;
}

}  // namespace nebu::app
