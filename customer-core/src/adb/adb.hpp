#pragma once
// The ADB manager: runs the carried adb program as a child process to start
// the local ADB server with its port fallback, to read the phone list and to
// restart the server on request.
//
// Every call blocks until its children have ended or been killed (the session
// runs them on the blocking pool, "Fix now" on a worker thread) and reports a
// failure as one plain text that becomes a status line. Running the program
// (here) is kept apart from reading its output (devices_parse.hpp), whose
// rules are tested on text alone.
//
// Each run gets a private ADB home (HOME and USERPROFILE of the child), into
// which the user's key pair is copied once, so that a phone that already
// trusts the user's key also trusts this server.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "adb/devices_parse.hpp"
#include "rt/result.hpp"
#include "status/status.hpp"

namespace nebu::customer {

// ADB's default port: adb gets no port option for it.
inline constexpr std::uint16_t kAdbDefaultPort = 5037;

// The three commands' limits, and the pause between two checks whether a
// child has ended (it keeps short commands close to their real run time).
inline constexpr std::chrono::milliseconds kKillServerLimit{15'000};
inline constexpr std::chrono::milliseconds kStartServerLimit{30'000};
inline constexpr std::chrono::milliseconds kDevicesLimit{20'000};
inline constexpr std::chrono::milliseconds kAdbPollInterval{20};

// Which adb program to run and which server port to talk to.
struct AdbConfig {
  std::filesystem::path adb_exe;
  std::uint16_t port = kAdbDefaultPort;
};

// What one finished run printed (stdout, then stderr when it is not blank),
// and whether it exited with 0.
struct AdbOutput {
  std::string text;
  bool success = false;
};

// The port on which a usable server now runs; the note is empty on the
// configured port.
struct AdbServer {
  std::uint16_t port = kAdbDefaultPort;
  std::string note;
};

// What `restart_adb` tells the Fix action.
struct AdbRepairOutcome {
  std::string message;
  std::vector<std::string> problem_ids;  // devices Windows reports with an error
  std::optional<std::uint16_t> port;     // when a server runs
};

// The ports tried after the configured one, 15037 and 15038. Tests move them
// onto free ports so that parallel runs never meet on fixed ones.
std::array<std::uint16_t, 2> fallback_ports();
void set_fallback_ports(std::array<std::uint16_t, 2> ports);

// The private ADB home, chosen anew from the environment on every call.
std::filesystem::path private_adb_home();

// One run of adb with `args` (after the port option) and a time limit.
rt::Result<AdbOutput, std::string> run_adb(const AdbConfig& config, const std::vector<std::string>& args,
                                           std::chrono::milliseconds limit);

// Starts a server on the configured port, else on the fallback ports, until
// one shows an authorised phone; the error is the last port's text.
rt::Result<AdbServer, std::string> start_adb_server(const AdbConfig& config);

// The phone list, or the daemon / version / run failure text.
rt::Result<std::vector<AdbDevice>, std::string> list_devices(const AdbConfig& config);

// "Fix now": a fresh server with the fallback, and the devices Windows lists
// with an error. Never fails.
AdbRepairOutcome restart_adb(const std::filesystem::path& adb_exe, std::uint16_t port);

}  // namespace nebu::customer
