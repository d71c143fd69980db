#pragma once
// The status that the window and the customer session share.
//
// `SharedStatus` holds the record the window draws every frame
// (`SessionStatus`), the multiplexer's traffic counters, the log store and the
// window's repaint callback. The session task, the tunnel task, the window's
// Start and Stop and the two repair workers all write the record the same
// way (`SharedStatus::update`):
//   1. take the status lock;
//   2. when the lock is broken (an earlier holder left by an exception), change
//      nothing and drop what was handed in;
//   3. otherwise make the whole change under the lock;
//   4. release the lock;
//   5. call `notify`, also when step 2 skipped the change.
// The status lock and the callback lock are never held together, so a
// repaint callback that takes a snapshot cannot lock against its caller.
// Writers only assign fields under the lock; they never wait on anything else
// while holding it, because the window copies the whole record every frame.
//
// The stop signal between the window and a session is one bool watch:
// `SessionHandle` (the window's end) and `StopSignal` (the session's end, copied
// to the tunnel task). Setting it, or dropping every handle, is a stop.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "logging/log_buffer.hpp"
#include "mux/stats.hpp"
#include "net/dial.hpp"
#include "rt/asio.hpp"
#include "rt/poison.hpp"
#include "rt/watch.hpp"

namespace nebu::customer {

using MonoTime = std::chrono::steady_clock::time_point;

// Log target of the session and of the status' own events.
inline constexpr std::string_view kSessionTarget = "nebu_bridge_customer_core::session";

enum class SessionPhase : std::uint8_t { Idle = 0, Starting = 1, Running = 2, Stopping = 3, Failed = 4 };
// Debug form: "Idle", "Starting", "Running", "Stopping", "Failed".
std::string_view phase_name(SessionPhase p);

enum class AdbState : std::uint8_t { unknown = 0, starting = 1, running = 2, external = 3, failed = 4 };
// "unknown", "starting", "running", "external", "failed".
std::string_view adb_state_name(AdbState s);

namespace tunnel_state {
struct Disconnected {
  bool operator==(const Disconnected&) const = default;
};
// Only Start writes it: a session exists and no dial round has ended yet.
struct Connecting {
  std::uint32_t attempt = 1;
  bool operator==(const Connecting&) const = default;
};
struct Connected {
  MonoTime since;
  bool operator==(const Connected&) const = default;
};
// Waiting before the next dial round.
struct Retrying {
  std::string code;    // the ErrorCode name, such as "E-TUNNEL"
  std::string hint;    // that code's hint
  std::string detail;  // the failure
  MonoTime until;      // when the next round starts
  std::uint32_t attempt = 1;
  bool operator==(const Retrying&) const = default;
};
}  // namespace tunnel_state

using TunnelState = std::variant<tunnel_state::Disconnected, tunnel_state::Connecting, tunnel_state::Connected,
                                 tunnel_state::Retrying>;

// One line of ADB's device list; a text the line lacks is empty. `model`
// has blanks where ADB prints underscores.
struct AdbDevice {
  std::string serial;
  std::string state;
  std::string model;
  std::string product;
  std::string device;
  std::string transport_id;

  // `model` when it is not empty, else `serial`.
  const std::string& display_name() const { return model.empty() ? serial : model; }
  bool operator==(const AdbDevice&) const = default;
};

struct SessionStatus {
  SessionPhase phase = SessionPhase::Idle;
  TunnelState tunnel_state = tunnel_state::Disconnected{};
  AdbState adb_state = AdbState::unknown;
  std::string adb_message;
  std::vector<AdbDevice> devices;
  std::optional<std::string> last_error;
  std::string relay_url;
  std::string token;              // in full: shown only on the token card
  std::string token_source_text;  // "{label} ({masked token})"
  std::string tools_version;
  std::string tools_dir;
  std::string config_path;
  std::string log_path;
  std::optional<MonoTime> started;
  // Streams opened on relay connections that have ended.
  std::uint64_t streams_opened = 0;
  // 0-based position of the endpoint that carried the last connection.
  std::optional<std::size_t> active_relay;

  bool any_unauthorized() const;
  bool any_offline() const;
  // The first device in state "device", else the first device.
  const AdbDevice* first_ready_device() const;
  // The token, with "-r" and the 1-based endpoint position once one carried
  // the tunnel: what the customer sends to the technician.
  std::string shareable_token() const;
};

using RepaintFn = std::function<void()>;

class SharedStatus {
 public:
  static std::shared_ptr<SharedStatus> create(SessionStatus initial, std::shared_ptr<logging::LogBuffer> logs);
  SharedStatus(SessionStatus initial, std::shared_ptr<logging::LogBuffer> logs);
  SharedStatus(const SharedStatus&) = delete;
  SharedStatus& operator=(const SharedStatus&) = delete;

  // Zeroed at creation, handed to the multiplexer of each connection, read
  // without any lock.
  const std::shared_ptr<mux::TunnelStats>& stats() const { return stats_; }
  const std::shared_ptr<logging::LogBuffer>& logs() const { return logs_; }

  // Replaces the callback; with a broken callback lock the old one stays.
  void set_repaint(RepaintFn fn);
  // Calls the repaint callback, if one is set, outside the callback lock.
  void notify();
  // A full copy of the record, also when the status lock is broken.
  SessionStatus snapshot() const;

  // The writer protocol around `change(SessionStatus&)`. An exception from
  // `change` breaks the status lock and is passed on after the notify.
  template <class F>
  void update(F&& change) {
    try {
      auto g = status_.lock();
      if (!g.poisoned()) change(*g);
    } catch (...) {
      notify();
      throw;
    }
    notify();
  }

  // adb_state starting, "starting adb server".
  void set_adb_starting();
  // adb_state external, "external server on 127.0.0.1:{port}".
  void set_adb_external(std::uint16_t port);
  // Logs "session failed" (ERROR), then Failed, last_error, Disconnected.
  void session_failed(std::string text);
  // Logs "session stopped" (INFO), then Idle, Disconnected.
  void session_stopped();

  // For tests of the broken-lock rules.
  void break_status_lock() { status_.poison(); }
  void break_repaint_lock() { repaint_.poison(); }

 private:
  std::shared_ptr<mux::TunnelStats> stats_;
  std::shared_ptr<logging::LogBuffer> logs_;
  mutable rt::PoisonableMutex<SessionStatus> status_;
  rt::PoisonableMutex<std::shared_ptr<RepaintFn>> repaint_;
};

// What Start hands to a new session.
struct TunnelConfig {
  // Each relay URL with the path segment "bridge" and "?token=" + the
  // percent-encoded token, in the settings' order.
  std::vector<std::string> relay_urls;
  std::optional<std::filesystem::path> extra_ca;
  net::DialTimeouts timeouts;
  // The port of the session's ADB server (the session sets the real one).
  std::uint16_t adb_port = 5037;
};

struct SessionConfig {
  std::filesystem::path tools_dir;
  TunnelConfig tunnel;
  std::uint16_t adb_port = 5037;
  bool manage_adb = true;
};

class StopSignal;

// The window's end of the stop signal.
class SessionHandle {
 public:
  SessionHandle() = default;
  // Sets the signal to true.
  void stop() { tx_.send(true); }
  explicit operator bool() const { return static_cast<bool>(tx_); }

 private:
  friend std::pair<SessionHandle, StopSignal> make_session_signal();
  explicit SessionHandle(rt::WatchSender<bool> tx) : tx_(std::move(tx)) {}
  rt::WatchSender<bool> tx_;
};

// The session's end; copies share the signal (the tunnel task gets one).
class StopSignal {
 public:
  StopSignal() = default;
  // The current value: true once a stop was sent.
  bool stopped() const { return rx_.value(); }
  // Waits until the value changes or every handle is gone; both mean stop.
  asio::awaitable<void> wait() {
    auto rx = rx_;
    if (rx.value()) co_return;
    co_await rx.changed();
  }

 private:
  friend std::pair<SessionHandle, StopSignal> make_session_signal();
  explicit StopSignal(rt::WatchReceiver<bool> rx) : rx_(std::move(rx)) {}
  rt::WatchReceiver<bool> rx_;
};

// A new signal, false.
std::pair<SessionHandle, StopSignal> make_session_signal();

}  // namespace nebu::customer
