/*
 * Runs adb as a child process and builds server start and repair on top of that. Commands go
 * through run_adb, which prepares the private home, adds the port option and turns a failed run
 * into text. start_adb_server tries up to three ports, running kill-server, start-server and the
 * device list on each, and takes the first that shows an authorised phone; restart_adb words that
 * result for display. The fallback ports are the only in-memory state shared between calls.
 */
#include "adb/adb.hpp"

#include <atomic>

#include <fmt/format.h>

#include "config/utf8.hpp"
#include "driver/usb_driver.hpp"
#include "platform/platform.hpp"
#include "rt/duration.hpp"

namespace nebu::customer {

namespace fs = std::filesystem;

namespace {

// Both ports share one 32-bit value, the first in the high half, so a reader on another thread
// never sees one old and one new port.
std::atomic<std::uint32_t> g_fallback{(15037u << 16) | 15038u};

// The user's key pair goes into the private home once: a phone that already
// trusts it then trusts this server too. It is in the ".android" folder of the
// Windows profile, or of the home where there is no profile (Linux). A key
// already in the private home is never replaced, and no failure here is
// reported.
void copy_user_key_once(const fs::path& home) {
  std::error_code ec;
  const fs::path android = home / ".android";
  (void)fs::status(android / "adbkey", ec);
  // A missing file sets the error code, so a clear one means that the private key is already
  // there.
  if (!ec) return;
  fs::create_directory(android, ec);
  auto profile = platform::get_env("USERPROFILE");
  if (!profile) profile = platform::get_env("HOME");
  if (!profile) return;
  const fs::path from = fs::path(*profile) / ".android";
  // This is reached when the private key was not found, so what gets overwritten is a leftover
  // adbkey.pub, which would otherwise block its copy and stay beside a key it does not belong to.
  for (const char* name : {"adbkey", "adbkey.pub"}) fs::copy_file(from / name, android / name, fs::copy_options::overwrite_existing, ec);
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

AdbConfig on_port(const AdbConfig& config, std::uint16_t port) {
  AdbConfig c = config;
  c.port = port;
  return c;
}

}  // namespace

std::array<std::uint16_t, 2> fallback_ports() {
  auto v = g_fallback.load();
  return {static_cast<std::uint16_t>(v >> 16), static_cast<std::uint16_t>(v & 0xFFFF)};
}

void set_fallback_ports(std::array<std::uint16_t, 2> ports) {
  g_fallback.store((std::uint32_t{ports[0]} << 16) | ports[1]);
}

// The variables are read from this process, while run_adb sets HOME and USERPROFILE for the child,
// so repeated calls do not nest one private home in another. With none of the three set, the path
// is relative to the working directory.
fs::path private_adb_home() {
  if (auto v = platform::get_env("LOCALAPPDATA")) return fs::path(*v) / "Quillmoss" / "adb";
  if (auto v = platform::get_env("XDG_DATA_HOME")) return fs::path(*v) / "quillmoss" / "adb";
  if (auto v = platform::get_env("HOME")) return fs::path(*v) / ".local" / "share" / "quillmoss" / "adb";
  return fs::path(".quillmoss-adb");
}

rt::Result<AdbOutput, std::string> run_adb(const AdbConfig& config, const std::vector<std::string>& args,
                                           std::chrono::milliseconds limit) {
  platform::ChildSpec spec;
  spec.program = config.adb_exe;
  // adb takes its port option before the command, so it goes in ahead of args: port 15037 gives
  // "-P 15037 devices -l", port 5037 just "devices -l".
  if (config.port != kAdbDefaultPort) {
    spec.args.push_back("-P");
    spec.args.push_back(std::to_string(config.port));
  }
  const fs::path home = private_adb_home();
  std::error_code ec;
  fs::create_directories(home, ec);
  copy_user_key_once(home);
  // An inherited ANDROID_ADB_SERVER_PORT would move a server started without
  // -P (port 5037) off the port that the session reports and the tunnel dials.
  spec.env = {{"HOME", home.string()}, {"USERPROFILE", home.string()}, {"ANDROID_ADB_SERVER_PORT", std::nullopt}};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.no_window = true;

  auto run = platform::run_child(spec, kAdbPollInterval, limit);
  // A run that ended with a nonzero exit code is not an error here: it comes back as a value with
  // success false, so start_adb_server tests both.
  if (!run) {
    const auto& f = run.error();
    switch (f.kind) {
      case platform::ChildFailure::Kind::Start:
        return rt::Err(fmt::format("cannot run {}: {}", config.adb_exe.string(), platform::error_text(f.error)));
      case platform::ChildFailure::Kind::TimedOut:
        return rt::Err(fmt::format("adb {} timed out after {}", joined(args), rt::duration_debug(limit)));
      case platform::ChildFailure::Kind::Wait:
        return rt::Err(fmt::format("adb process error: {}", platform::error_text(f.error)));
    }
  }
  return AdbOutput{join_output(run.value().out, run.value().err), run.value().exit_code == 0};
}

rt::Result<std::vector<AdbDevice>, std::string> list_devices(const AdbConfig& config) {
  auto run = run_adb(config, {"devices", "-l"}, kDevicesLimit);
  if (!run) return rt::Err(std::move(run.error()));
  // Complaints on standard error are in this text too, since run_adb joins the streams. They are
  // looked for before parsing, because parse_devices would skip them and return an empty list.
  if (auto problem = devices_output_problem(run.value().text)) return rt::Err(std::move(*problem));
  return parse_devices(run.value().text);
}

rt::Result<AdbServer, std::string> start_adb_server(const AdbConfig& config) {
  const auto fallback = fallback_ports();
  // No de-duplication: a configured fallback port is simply tried twice.
  const std::array<std::uint16_t, 3> ports = {config.port, fallback[0], fallback[1]};
  std::string last;
  for (std::uint16_t port : ports) {
    // A server already on this port may have been started with another home and so other keys. It
    // is ended first, and the result is ignored because having no server to end is normal.
    const AdbConfig c = on_port(config, port);
    (void)run_adb(c, {"kill-server"}, kKillServerLimit);
    auto started = run_adb(c, {"start-server"}, kStartServerLimit);
    if (!started) {
      last = fmt::format("port {}: {}", port, started.error());
      continue;
    }
    if (!started.value().success) {
      auto text = config::utf8::trim(started.value().text);
      last = text.empty() ? fmt::format("port {}: start-server failed", port) : fmt::format("port {}: {}", port, text);
      continue;
    }
    auto devices = list_devices(c);
    if (!devices) {
      last = fmt::format("port {}: {}", port, devices.error());
      continue;
    }
    // One usable phone is enough; an empty list, or one with only emulators and unauthorised
    // phones, moves on to the next port.
    bool usable = false;
    for (const auto& d : devices.value()) usable = usable || is_authorized_phone(d);
    if (!usable) {
      last = fmt::format("port {}: no authorized phone (connect the phone / close other ADB tools)", port);
      continue;
    }
    // The note names 5037 whatever port was configured.
    return AdbServer{port, port == config.port ? std::string() : fmt::format("port {} (5037 was busy)", port)};
  }
  return rt::Err(std::move(last));
}

AdbRepairOutcome restart_adb(const fs::path& adb_exe, std::uint16_t port) {
  AdbRepairOutcome out;
  auto server = start_adb_server(AdbConfig{adb_exe, port});
  if (!server) {
    out.message = fmt::format("ADB could not start: {}", server.error());
  } else {
    out.port = server.value().port;
    out.message = server.value().note.empty() ? fmt::format("ADB restarted on port {}", server.value().port)
                                              : fmt::format("ADB restarted: {}", server.value().note);
  }
  // Looked up whether or not a server started, so a failed restart still names these devices while
  // the port stays empty.
  out.problem_ids = problem_devices();
  return out;
}

}  // namespace nebu::customer
