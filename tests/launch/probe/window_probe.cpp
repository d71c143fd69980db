// A stand-in entry point for the window tests under Xvfb: the start-up order
// that matters to the window (fatal-error hook, log store, runtime, settings)
// and then run_window, with the outcome reported as the program does it.
//
//   test_window_probe [--renderer sdlr|ogl3] [--autostart]
//                     [--test-relay --adb-port N]
//   test_window_probe --startup-watchdog PID ERROR_FILE MARKER SECONDS
//
// --test-relay starts the loopback test relay inside the probe and writes a
// portable settings file next to the probe that points at it (with
// manage_adb off and the given ADB port), so that Start and Stop run a real
// session against it.
#include <cstdio>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "launch/run_window.hpp"
#include "launch/startup.hpp"
#include "logging/log_buffer.hpp"
#include "logging/setup.hpp"
#include "main/folders.hpp"
#include "rt/runtime.hpp"
#include "support/relay.hpp"

int main(int argc, char** argv) {
  using namespace nebu;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--startup-watchdog")
    return app::run_startup_watchdog(std::span<const std::string>(args).subspan(1));

  app::RendererChoice choice = app::RendererChoice::Auto;
  bool autostart = false;
  bool test_relay = false;
  std::string adb_port = "5037";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--renderer" && i + 1 < args.size()) {
      const std::string& r = args[++i];
      choice = r == app::kGlRendererName ? app::RendererChoice::OpenGl : app::RendererChoice::Gpu;
    } else if (args[i] == "--autostart") {
      autostart = true;
    } else if (args[i] == "--test-relay") {
      test_relay = true;
    } else if (args[i] == "--adb-port" && i + 1 < args.size()) {
      adb_port = args[++i];
    } else {
      std::fprintf(stderr, "window probe: unknown argument %s\n", args[i].c_str());
      return 64;
    }
  }

  const app::Folders folders = app::resolve_folders();
  app::install_startup_fatal_error_hook();
  app::install_watchdog_termination_handler();
  auto logs = logging::LogBuffer::create(3000);
  logs->open_file(folders.logs_dir / "nebu-bridge.log");
  logging::install_subscriber(logs);

  rt::Runtime runtime(2);
  std::unique_ptr<testing::TestRelay> relay;
  if (test_relay) {
    relay = std::make_unique<testing::TestRelay>(runtime.executor());
    std::ofstream f(folders.exe_dir / config::PORTABLE_FILE_NAME, std::ios::trunc);
    f << "{\"relay_url\": \"" << relay->base_url() << "\", \"adb_port\": " << adb_port
      << ", \"manage_adb\": false}\n";
    std::printf("test relay at %s\n", relay->base_url().c_str());
    std::fflush(stdout);
  }

  app::LaunchOptions options;
  options.runtime = &runtime;
  options.settings = config::Settings::load(folders.exe_dir, folders.config_dir);
  options.tools_dir = folders.tools_dir;
  options.logs_dir = folders.logs_dir;
  options.log_buffer = logs;
  options.autostart = autostart || options.settings.autostart;

  auto failure = app::run_window(options, choice);
  if (failure) {
    app::report_startup_failure(*failure);
    return 2;
  }
  return 0;
}
