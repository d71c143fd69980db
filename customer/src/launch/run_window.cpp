#include "launch/run_window.hpp"

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "app/app.hpp"
#include "app/assets.hpp"
#include "launch/native_window.hpp"
#include "launch/run_window_detail.hpp"
#include "launch/software_opengl.hpp"
#include "launch/startup.hpp"
#include "logging/log.hpp"
#include "platform/platform.hpp"
#include "rt/panic.hpp"
#include "session/session.hpp"

namespace nebu::app {

namespace {

namespace fs = std::filesystem;

constexpr const char* kRendererVar = "NEBU_BRIDGE_RENDERER";
constexpr const char* kStartupErrorFile = "nebu-bridge-startup-error.txt";
// The watchdog child waits this long for the window.
constexpr const char* kWatchdogSeconds = "30";

// The message of a fatal error caught around a renderer: a panic's text
// after its location, an exception's what(), else nothing.
std::optional<std::string> fatal_message(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const rt::Panic& p) {
    std::string_view d = p.what();
    auto at = d.find(":\n");
    if (at == std::string_view::npos) return std::nullopt;
    return std::string(d.substr(at + 2));
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::nullopt;
  }
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// The watchdog child: this executable again, told whom to watch. The
// launcher keeps a watch on it, to end it once there is nothing to guard.
std::shared_ptr<platform::ProcessWatch> start_watchdog_child(const fs::path& launch_folder,
                                                             const fs::path& marker_file) {
  auto exe = platform::current_exe();
  if (!exe) return nullptr;
  const std::vector<std::string> args = {"--startup-watchdog", std::to_string(platform::current_pid()),
                                         (launch_folder / kStartupErrorFile).string(), marker_file.string(),
                                         kWatchdogSeconds};
  auto child = platform::spawn_detached_watched(*exe, args);
  if (!child) {
    NEBU_LOG_WARN(kLaunchTarget, "startup watchdog could not start",
                  logging::display("error", platform::error_text(child.error())));
    return nullptr;
  }
  NEBU_LOG_INFO(kLaunchTarget, "startup watchdog started", logging::field("pid", child.value().pid));
  return std::make_shared<platform::ProcessWatch>(std::move(child.value().watch));
}

}  // namespace

namespace detail {

std::vector<RendererCandidate> renderer_candidates(RendererChoice choice, bool remote_session) {
  const RendererCandidate gpu{std::string(kGpuRendererName), RendererKind::Gpu};
  const RendererCandidate gl{std::string(kGlRendererName), RendererKind::OpenGl};
  switch (choice) {
    case RendererChoice::OpenGl:
      return {gl};
    case RendererChoice::Gpu:
      return {gpu};
    case RendererChoice::Auto:
      break;
  }
  // Remote sessions rarely have a GPU device for the GPU renderer, while the
  // software OpenGL always draws.
  if (remote_session) return {gl, gpu};
  return {gpu, gl};
}

WindowOptions window_options(RendererKind kind) {
  WindowOptions o;
  o.title = "TARNO ADB ZOLT";
  o.inner_width = 1000;
  o.inner_height = 760;
  o.min_width = 780;
  o.min_height = 560;
  o.resizable = true;
  if (auto img = decode_png(logo_png())) o.icon = WindowIcon{img->width, img->height, std::move(img->pixels)};
  o.renderer = kind;
  return o;
}

void provide_software_opengl(const fs::path& launch_folder) {
  // Builds that carry no library (Linux) use the system's OpenGL as it is.
  if (!carried_software_opengl()) return;
  if (auto dll = extract_software_opengl(launch_folder)) {
    NEBU_LOG_INFO(kLaunchTarget, "software OpenGL ready", logging::display("dll", dll->string()));
    return;
  }
  const auto local = platform::get_env("LOCALAPPDATA");
  const fs::path folder = (local ? fs::path(*local) : platform::temp_dir()) / "NebuBridge" / "mesa";
  if (auto dll = extract_software_opengl(folder)) {
    platform::add_library_folder(folder);
    NEBU_LOG_INFO(kLaunchTarget, "software OpenGL ready", logging::display("dll", dll->string()));
    return;
  }
  NEBU_LOG_WARN(kLaunchTarget, "software OpenGL could not be extracted");
}

std::optional<std::string> run_attempts(const LaunchOptions& options, const std::vector<RendererCandidate>& candidates,
                                        const StartupMarker& marker, const fs::path& launch_folder,
                                        const Attempt& attempt) {
  std::vector<std::string> failures;
  const std::size_t n = candidates.size();
  for (std::size_t k = 0; k < n; ++k) {
    const auto& c = candidates[k];
    another_renderer_pending.store(k + 1 < n);
    platform::set_env(kRendererVar, c.name);

    AppLaunchData data;
    data.runtime = options.runtime;
    data.marker_file = marker.file;
    data.window_created = marker.window_created;
    data.settings = options.settings;
    data.tools_dir = options.tools_dir;
    data.logs_dir = options.logs_dir;
    data.log_buffer = options.log_buffer;
    data.autostart = options.autostart;
    data.run_session = customer::run_session;
    const AppCreator create = [data](Gui& gui) -> std::unique_ptr<GuiApp> { return CustomerApp::create(gui, data); };

    std::string t;
    try {
      auto err = attempt(c, launch_folder, create);
      if (!err) {
        remove_quietly(marker.file);
        another_renderer_pending.store(false);
        // No error file of an earlier failed start stays behind.
        remove_quietly(launch_folder / kStartupErrorFile);
        return std::nullopt;
      }
      t = *err;
      if (!marker.window_created->load()) t = fmt::format("window could not be created with {}: {}", c.name, t);
    } catch (...) {
      auto ep = std::current_exception();
      // What a fatal error always gets: the hook, silent while another
      // renderer is pending.
      rt::report_fatal(rt::describe_exception(ep));
      t = fmt::format("window could not be created with {}: panicked: {}", c.name,
                      fatal_message(ep).value_or("renderer panicked"));
    }
    failures.push_back(fmt::format("{}: {}", c.name, t));
  }

  another_renderer_pending.store(false);
  // The entry point reports this failure; the watchdog child must not.
  marker.mark_already_reported();
  std::string all;
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i) all += '\n';
    all += failures[i];
  }
  return all;
}

std::optional<std::string> real_attempt(const RendererCandidate& c, const fs::path& launch_folder,
                                        const AppCreator& create) {
  if (c.kind == RendererKind::OpenGl) provide_software_opengl(launch_folder);
  return run_native(window_options(c.kind), create);
}

}  // namespace detail

std::optional<std::string> run_window(const LaunchOptions& options, RendererChoice choice) {
  const auto candidates = detail::renderer_candidates(choice, platform::is_remote_session());
  StartupMarker marker = StartupMarker::for_this_process();
  const fs::path launch_folder = launch_dir();
  remove_quietly(marker.file);

  marker.watchdog_child = start_watchdog_child(launch_folder, marker.file);
  // A thread that cannot be made throws here: a fatal error of the process.
  std::thread([launch_folder, flag = marker.window_created, child = marker.watchdog_child] {
    try {
      startup_watchdog_thread(launch_folder, flag, child);
    } catch (...) {
      rt::report_fatal(rt::describe_exception(std::current_exception()));
    }
  }).detach();

  return detail::run_attempts(options, candidates, marker, launch_folder, detail::real_attempt);
}

}  // namespace nebu::app
