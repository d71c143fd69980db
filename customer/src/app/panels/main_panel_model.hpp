#pragma once
// What the main panel shows, decided without a window.
//
// The central area of the window holds, top to bottom: the phone and relay
// cards, the token card, the Start/Stop row, the notice, the last error and
// the help section (help_cards.hpp). Each function here takes the frame's
// status snapshot (and the few values of the window it needs) and returns the
// words, colours and enabled flags; main_panel.cpp only lays them out. Time
// enters as an explicit `now`, so the clock-dependent texts are tested with
// chosen instants.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "status/status.hpp"

namespace nebu::app {

using customer::MonoTime;
using customer::SessionPhase;
using customer::SessionStatus;
using customer::TunnelState;

// A colour of the window's palette, named as the palette's field: the panels
// decide which one, the drawing code looks it up in the palette in use.
enum class Tone : std::uint8_t { text, muted, accent, accent_text, green, amber, red };

// The notice that the Copy token button sets; never shown as a label.
inline constexpr std::string_view kTokenCopiedNotice = "Token copied";

// The traffic counters of one frame (copied from TunnelStats).
struct TrafficView {
  std::uint64_t bytes_up = 0;
  std::uint64_t bytes_down = 0;
  bool peer_online = false;
};

// "0 B" up to "1023 B", then one decimal place in KiB, MiB or GiB.
std::string format_bytes(std::uint64_t n);

// "—" without a start, else minutes and two-digit seconds since it.
std::string format_uptime(std::optional<MonoTime> started, MonoTime now);

// The relay card's title, also a line of the support report.
std::string tunnel_state_text(const TunnelState& state, MonoTime now);

// "Stopped", "Starting…", "Running", "Stopping…", "Failed".
std::string_view phase_text(SessionPhase phase);

// A session exists that Start must not replace (Starting, Running, Stopping).
bool session_active(SessionPhase phase);

struct PhoneCardView {
  std::string title;
  std::string sub_line;
  Tone dot = Tone::muted;
};
PhoneCardView phone_card(const SessionStatus& status);

struct RelayCardView {
  std::string title;
  std::optional<std::string> hint;  // only while retrying, drawn in amber
  std::string_view relay_url;       // the configured primary URL (no token)
  Tone dot = Tone::muted;
  std::string traffic;  // "{state word} · ↑ {up}  ↓ {down}"
};
// The state word of the traffic line and the dot's colour.
struct RelayStateWord {
  std::string_view word;
  Tone dot;
};
RelayStateWord relay_state_word(const TunnelState& state, bool peer_online);
RelayCardView relay_card(const SessionStatus& status, const TrafficView& traffic, MonoTime now);

struct TokenCardView {
  std::string token_text;  // shown, and copied by the button
  std::string_view button_label;
  std::string_view caption;
};
// `token_notice_fresh`: the notice "Token copied" is fresh; `token_copied_once`:
// the first-frame copy has happened.
TokenCardView token_card(const SessionStatus& status, bool token_notice_fresh, bool token_copied_once);

struct AdbLabel {
  std::string text;
  Tone tone;
};
struct StartStopView {
  bool start_enabled = false;
  bool stop_enabled = false;
  std::string phase_label;  // "{phase} · uptime {uptime}"
  std::optional<AdbLabel> adb;
};
StartStopView start_stop_row(const SessionStatus& status, MonoTime now);

// "ADB problem" (red) when ADB failed, "ADB {state}" (muted) while Running,
// otherwise nothing.
std::optional<AdbLabel> adb_label(const SessionStatus& status);

// The fresh notice's text as the label under the Start/Stop row, except
// "Token copied", which only relabels the Copy token button.
std::optional<std::string_view> notice_label(std::optional<std::string_view> fresh_notice);

// The last error, hidden while the session runs.
std::optional<std::string_view> last_error_label(const SessionStatus& status);

}  // namespace nebu::app
