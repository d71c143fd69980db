/*
 * Holds the operations on the status record that the session writes and the window reads. The
 * setters here pass their change to update, which applies it under the status lock and then calls
 * notify to ask for a repaint. Readers work on a snapshot, whose helpers pick a phone or build the
 * token to share. Start and stop are linked separately, by a signal pair over one watch.
 */
#include "status/status.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "logging/log.hpp"

namespace nebu::customer {

std::string_view phase_name(SessionPhase p) {
  switch (p) {
    case SessionPhase::Idle: return "Idle";
    case SessionPhase::Starting: return "Starting";
    case SessionPhase::Running: return "Running";
    case SessionPhase::Stopping: return "Stopping";
    case SessionPhase::Failed: return "Failed";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "Idle";
}

std::string_view adb_state_name(AdbState s) {
  switch (s) {
    case AdbState::unknown: return "unknown";
    case AdbState::starting: return "starting";
    case AdbState::running: return "running";
    case AdbState::external: return "external";
    case AdbState::failed: return "failed";
  }
  return "unknown";
}

bool SessionStatus::any_unauthorized() const {
  return std::any_of(devices.begin(), devices.end(), [](const AdbDevice& d) { return d.state == "unauthorized"; });
}

bool SessionStatus::any_offline() const {
  return std::any_of(devices.begin(), devices.end(), [](const AdbDevice& d) { return d.state == "offline"; });
}

// The pointer leads into `devices`, so it is valid only while that vector is unchanged. It is null
// for an empty list, and the fallback may be an unauthorized or offline phone.
const AdbDevice* SessionStatus::first_ready_device() const {
  for (const auto& d : devices)
    if (d.state == "device") return &d;
  return devices.empty() ? nullptr : &devices.front();
}

std::string SessionStatus::shareable_token() const {
  // Tests whether a position is present, not its value: position 0 with token "abc" gives
  // "abc-r1".
  if (!active_relay) return token;
  return fmt::format("{}-r{}", token, *active_relay + 1);
}

std::shared_ptr<SharedStatus> SharedStatus::create(SessionStatus initial, std::shared_ptr<logging::LogBuffer> logs) {
  return std::make_shared<SharedStatus>(std::move(initial), std::move(logs));
}

SharedStatus::SharedStatus(SessionStatus initial, std::shared_ptr<logging::LogBuffer> logs)
    : stats_(std::make_shared<mux::TunnelStats>()), logs_(std::move(logs)), status_(std::move(initial)) {}

void SharedStatus::set_repaint(RepaintFn fn) {
  // Allocated before the lock is taken, so only a pointer exchange happens under it.
  auto next = std::make_shared<RepaintFn>(std::move(fn));
  std::shared_ptr<RepaintFn> old;
  {
    auto g = repaint_.lock();
    if (g.poisoned()) return;
    old = std::exchange(*g, std::move(next));
  }
  // `old` is dropped here, outside the lock: its captures may be heavy.
}

void SharedStatus::notify() {
  std::shared_ptr<RepaintFn> fn;
  {
    auto g = repaint_.lock();
    if (g.poisoned()) return;
    // The shared copy keeps the callback alive if set_repaint replaces it before the call below;
    // the old one may then run once more.
    fn = *g;
  }
  if (fn && *fn) (*fn)();
}

SessionStatus SharedStatus::snapshot() const {
  auto g = status_.lock();
  return *g;
}

void SharedStatus::set_adb_starting() {
  update([](SessionStatus& s) {
    s.adb_state = AdbState::starting;
    s.adb_message = "starting adb server";
  });
}

void SharedStatus::set_adb_external(std::uint16_t port) {
  update([port](SessionStatus& s) {
    s.adb_state = AdbState::external;
    s.adb_message = fmt::format("external server on 127.0.0.1:{}", port);
  });
}

void SharedStatus::session_failed(std::string text) {
  // Logged first because the change below moves `text` away.
  NEBU_LOG_ERROR(kSessionTarget, "session failed", logging::display("message", text));
  update([&text](SessionStatus& s) {
    s.phase = SessionPhase::Failed;
    s.last_error = std::move(text);
    s.tunnel_state = tunnel_state::Disconnected{};
  });
}

// Leaves the devices, the ADB state and last_error as they were; run_session clears the devices
// and the error at its next start.
void SharedStatus::session_stopped() {
  NEBU_LOG_INFO(kSessionTarget, "session stopped");
  update([](SessionStatus& s) {
    s.phase = SessionPhase::Idle;
    s.tunnel_state = tunnel_state::Disconnected{};
  });
}

std::pair<SessionHandle, StopSignal> make_session_signal() {
  auto [tx, rx] = rt::make_watch<bool>(false);
  return {SessionHandle(std::move(tx)), StopSignal(std::move(rx))};
}

}  // namespace nebu::customer
