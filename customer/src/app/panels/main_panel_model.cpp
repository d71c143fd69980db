/*
 * Turns a status snapshot and a given instant into the texts, tones and enabled flags of the main
 * panel, without drawing or changing any state. The card and row functions build on the small
 * formatters above them, so the tunnel title and the uptime share one way of counting seconds.
 * Several results borrow text from the status or the notice passed in, so they are meant to be
 * used while that input is still alive.
 */
#include "app/panels/main_panel_model.hpp"

#include <chrono>

#include <fmt/format.h>

namespace nebu::app {

namespace {

namespace ts = customer::tunnel_state;

// Whole seconds from `from` to `to`, 0 when `to` lies before `from`.
std::int64_t whole_seconds(MonoTime from, MonoTime to) {
  if (to <= from) return 0;
  // Fractions are cut off, not rounded: 1.9 s counts as 1.
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

// Minutes are not split into hours: 3725 s gives "62:05".
std::string minutes_seconds(std::int64_t secs) { return fmt::format("{}:{:02}", secs / 60, secs % 60); }

}  // namespace

std::string format_bytes(std::uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  // Divides by 1024 until the value drops below 1024 or the unit is GiB, so 1536 gives "1.5 KiB".
  // GiB is the last unit, and larger values just grow: 5 * 2^40 bytes give "5120.0 GiB".
  double x = static_cast<double>(n) / 1024.0;
  std::string_view unit = "KiB";
  if (x >= 1024.0) {
    x /= 1024.0;
    unit = "MiB";
    if (x >= 1024.0) {
      x /= 1024.0;
      unit = "GiB";
    }
  }
  return fmt::format("{:.1f} {}", x, unit);
}

std::string format_uptime(std::optional<MonoTime> started, MonoTime now) {
  if (!started) return "—";
  return minutes_seconds(whole_seconds(*started, now));
}

std::string tunnel_state_text(const TunnelState& state, MonoTime now) {
  // std::visit needs an overload for each alternative, so a state added to TunnelState does not
  // compile until it gets a text here.
  struct Visitor {
    MonoTime now;
    std::string operator()(const ts::Disconnected&) const { return "Not connected"; }
    std::string operator()(const ts::Connecting& c) const {
      if (c.attempt < 2) return "Connecting…";
      return fmt::format("Connecting… (try {})", c.attempt);
    }
    std::string operator()(const ts::Connected& c) const {
      return "Connected · " + minutes_seconds(whole_seconds(c.since, now));
    }
    std::string operator()(const ts::Retrying& r) const {
      // The arguments run from now to the deadline, so this counts down: 4.7 s left show as 4, and
      // a deadline already past shows as 0.
      return fmt::format("Retrying in {}s · {}", whole_seconds(now, r.until), r.code);
    }
  };
  return std::visit(Visitor{now}, state);
}

std::string_view phase_text(SessionPhase phase) {
  switch (phase) {
    case SessionPhase::Idle: return "Stopped";
    case SessionPhase::Starting: return "Starting…";
    case SessionPhase::Running: return "Running";
    case SessionPhase::Stopping: return "Stopping…";
    case SessionPhase::Failed: return "Failed";
  }
  // Reached only by a value outside the enum.
  return "Stopped";
}

bool session_active(SessionPhase phase) {
  return phase == SessionPhase::Starting || phase == SessionPhase::Running || phase == SessionPhase::Stopping;
}

PhoneCardView phone_card(const SessionStatus& status) {
  const customer::AdbDevice* shown = status.first_ready_device();
  if (!shown) return {"No phone detected", "Plug the phone in with a USB cable", Tone::muted};
  PhoneCardView view;
  view.title = shown->display_name();
  // "device" is ADB's own word for a phone that is connected and authorised. Another state is
  // shown as ADB words it, with an amber dot.
  if (shown->state == "device") {
    // The shown device is the ready one; count every other entry, ready or not.
    std::size_t more = status.devices.size() - 1;
    view.sub_line = more == 0 ? fmt::format("{} · connected", shown->serial)
                              : fmt::format("{} · connected · +{} more", shown->serial, more);
    view.dot = Tone::green;
  } else {
    view.sub_line = fmt::format("{} · {}", shown->serial, shown->state);
    view.dot = Tone::amber;
  }
  return view;
}

RelayStateWord relay_state_word(const TunnelState& state, bool peer_online) {
  if (std::holds_alternative<ts::Disconnected>(state)) return {"press Start", Tone::muted};
  if (std::holds_alternative<ts::Connecting>(state)) return {"contacting the relay", Tone::amber};
  // peer_online matters only in this state; a flag left set while connecting or retrying changes
  // nothing.
  if (std::holds_alternative<ts::Connected>(state)) {
    return peer_online ? RelayStateWord{"technician connected", Tone::green}
                       : RelayStateWord{"waiting for technician", Tone::amber};
  }
  return {"will retry automatically", Tone::amber};
}

RelayCardView relay_card(const SessionStatus& status, const TrafficView& traffic, MonoTime now) {
  RelayCardView view;
  view.title = tunnel_state_text(status.tunnel_state, now);
  if (const auto* retry = std::get_if<ts::Retrying>(&status.tunnel_state)) view.hint = retry->hint;
  // Borrowed from the status, so the view must not outlive it.
  view.relay_url = status.relay_url;
  auto word = relay_state_word(status.tunnel_state, traffic.peer_online);
  view.dot = word.dot;
  view.traffic =
      fmt::format("{} · ↑ {}  ↓ {}", word.word, format_bytes(traffic.bytes_up), format_bytes(traffic.bytes_down));
  return view;
}

TokenCardView token_card(const SessionStatus& status, bool token_notice_fresh, bool token_copied_once) {
  TokenCardView view;
  view.token_text = status.shareable_token();
  // The label follows the short-lived notice, while the caption follows a separate flag, so the
  // caption can still speak of the clipboard after the button reads "Copy token" again.
  view.button_label = token_notice_fresh ? "Copied" : "Copy token";
  view.caption = token_copied_once
                     ? "Token is on your clipboard — paste it to your technician. It stays the same across restarts."
                     : "Send this token to the technician. It identifies this PC and stays the same across restarts.";
  return view;
}

std::optional<AdbLabel> adb_label(const SessionStatus& status) {
  // Tested before the phase, so a failed ADB shows even when the session is stopped or has failed.
  if (status.adb_state == customer::AdbState::failed) return AdbLabel{"ADB problem", Tone::red};
  if (status.phase != SessionPhase::Running) return std::nullopt;
  return AdbLabel{fmt::format("ADB {}", customer::adb_state_name(status.adb_state)), Tone::muted};
}

StartStopView start_stop_row(const SessionStatus& status, MonoTime now) {
  StartStopView view;
  bool active = session_active(status.phase);
  // Exactly one of the two buttons is enabled. After Failed it is Start, so the user can try
  // again; during Stopping it is still Stop.
  view.start_enabled = !active;
  view.stop_enabled = active;
  view.phase_label = fmt::format("{} · uptime {}", phase_text(status.phase), format_uptime(status.started, now));
  view.adb = adb_label(status);
  return view;
}

std::optional<std::string_view> notice_label(std::optional<std::string_view> fresh_notice) {
  if (!fresh_notice || *fresh_notice == kTokenCopiedNotice) return std::nullopt;
  return fresh_notice;
}

std::optional<std::string_view> last_error_label(const SessionStatus& status) {
  // An error still stored in the status stays hidden while Running and shows again once the phase
  // changes.
  if (status.phase == SessionPhase::Running || !status.last_error) return std::nullopt;
  return std::string_view(*status.last_error);
}

}  // namespace nebu::app
