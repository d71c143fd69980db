// The executable's entry: the watchdog child, the doctor report, or the
// normal start that ends in the window.
//
// Until the fatal-error hook is installed a failure is a message on standard
// error; from then on a fatal error on any thread is reported like a failed
// start (error file, standard error, error box). Once the runtime runs, the
// process ends through end_process, so that no static object is destroyed
// under the runtime's threads.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "adb/platform_tools.hpp"
#include "config/portable.hpp"
#include "config/settings.hpp"
#include "config/token.hpp"
#include "launch/run_window.hpp"
#include "launch/startup.hpp"
#include "logging/log.hpp"
#include "logging/log_buffer.hpp"
#include "logging/setup.hpp"
#include "main/cli.hpp"
#include "main/console.hpp"
#include "main/doctor.hpp"
#include "main/folders.hpp"
#include "product/launch_options.hpp"
#include "product/product.hpp"
#include "main/runtime_thread.hpp"
#include "net/tls.hpp"
#include "rt/panic.hpp"
#include "session/instance_lock.hpp"

namespace {

using namespace nebu;

constexpr const char* kLogTarget = "nebu_bridge_customer";
constexpr std::size_t kLogRingEntries = 3000;
constexpr const char* kLogFileName = "nebu-bridge.log";
// The runtime's threads may still be at work: end without running the
// destructors of static objects under them.
[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

void write_out(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

int bad_command_line(const std::string& error) {
  write_out(stderr, fmt::format("{}\n\n{}\n", error, app::usage_text()));
  return 2;
}

int run_doctor(const app::Folders& folders, const std::string& renderer_label) {
  const auto settings = config::Settings::load(folders.exe_dir, folders.config_dir);
  const auto report = app::build_doctor_report(settings, folders.exe_dir, folders.tools_dir, renderer_label);
  write_out(stdout, report.text);
  const auto path = app::write_doctor_report(report.text, folders.exe_dir);
  write_out(stderr, fmt::format("report written to {}\n", path.string()));
  return report.ok ? 0 : 1;
}

int run(const std::vector<std::string>& argv) {
  // 1. The watchdog child does only that.
  if (argv.size() >= 2 && argv[1] == "--startup-watchdog")
    return app::run_startup_watchdog(std::span<const std::string>(argv).subspan(2));

  // 2., 3. The command line.
  auto parsed = app::parse_cli(std::span<const std::string>(argv).subspan(argv.empty() ? 0 : 1));
  if (!parsed) return bad_command_line(parsed.error());
  const app::CliOptions cli = parsed.value();
  if (cli.help) {
    write_out(stdout, app::usage_text() + "\n");
    return 0;
  }
  if (cli.version) {
    write_out(stdout, app::version_text() + "\n");
    return 0;
  }

  // 4. The console, for whoever asked to see the start there.
  if (cli.console || app::env_text("NEBU_BRIDGE_CONSOLE") || cli.doctor) app::attach_parent_console_bounded();

  // 5. The folders, fixed for the whole run.
  const app::Folders folders = app::resolve_folders();

  // 6. The renderer.
  auto renderer = app::choose_renderer(cli.renderer);
  if (!renderer) return bad_command_line(renderer.error());

  // 7. The doctor: no hook, no lock, no log, no runtime, no window.
  if (cli.doctor) return run_doctor(folders, renderer.value().label);

  // 8. From here a fatal error anywhere is a failed start.
  app::install_startup_fatal_error_hook();
  app::install_watchdog_termination_handler();

  // 9. One instance per user.
  auto lock = customer::acquire_instance_lock(folders.config_dir);
  if (std::holds_alternative<customer::instance_lock::AlreadyRunning>(lock)) {
    app::show_info_box("NebuBridge", "TARNO ADB ZOLT is already running.\n\nCheck the taskbar or the system tray.");
    return 0;
  }

  // 10., 11. The settings and the identity file.
  const auto settings = config::Settings::load(folders.exe_dir, folders.config_dir);
  config::Settings::save_identity(settings);
  const bool autostart = settings.autostart || cli.autostart;

  // 12. The log store and the process-wide capture.
  auto log_buffer = logging::LogBuffer::create(kLogRingEntries);
  (void)log_buffer->open_file(folders.logs_dir / kLogFileName);
  logging::install_subscriber(log_buffer);

  // 13.-16. TLS, the warnings and the start event.
  net::install_crypto_provider();
  for (const auto& w : settings.warnings) NEBU_LOG_WARN(kLogTarget, w);
  if (settings.relay_url.find(config::PLACEHOLDER_RELAY_DOMAIN) != std::string::npos) {
    NEBU_LOG_WARN(kLogTarget, fmt::format("relay_url is still the placeholder {} — set it in {}",
                                          app::mask_relay_url(settings.relay_url, settings.token),
                                          settings.config_path.string()));
  }
  NEBU_LOG_INFO(kLogTarget, "nebu-bridge-customer starting", logging::field("version", app::kProductVersion),
                logging::field("adb", customer::platform_tools_revision()),
                logging::display("token", config::mask_token(settings.token)));

  // 17. The runtime, on its own thread for the life of the process.
  rt::Runtime* runtime = app::start_runtime_thread();

  // 18. The window; the main thread runs its event loop in here.
  app::LaunchOptions options;
  options.runtime = runtime;
  options.settings = settings;
  options.tools_dir = folders.tools_dir;
  options.logs_dir = folders.logs_dir;
  options.log_buffer = log_buffer;
  options.autostart = autostart;
  auto failure = app::run_window(options, renderer.value().choice);

  // 19.
  if (failure) {
    app::report_startup_failure(*failure);
    end_process(2);
  }
  lock = customer::instance_lock::Unavailable{};  // releases a held lock
  end_process(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  try {
    args.assign(argv, argv + argc);
    return run(args);
  } catch (...) {
    // A fatal error of the main thread: the hook reports it (once installed).
    nebu::rt::report_fatal(nebu::rt::describe_exception(std::current_exception()));
    end_process(101);
  }
}
