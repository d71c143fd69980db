#pragma once
// The help section under the Start/Stop row, decided without a window: at
// most one help card for the most pressing situation, whether the repair row
// follows it, and the idle hint. The card is built afresh every frame from the
// status snapshot.
//
// The rules, first match wins:
//   1. the relay address was never filled in (a sample marker, or empty);
//   2. Idle;  3. Failed;  4. ADB failed;
//   5. a phone waits for authorisation;  6. a phone is offline;
//   7. no phone at all.
// A list with only ready phones gets no card.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "status/status.hpp"

namespace nebu::app {

struct HelpCard {
  std::string title;
  std::vector<std::string> steps;

  bool operator==(const HelpCard&) const = default;
};

// The marker that the sample settings file writes in place of a relay host.
inline constexpr std::string_view kRelayUrlMarker = "YOUR-RELAY";

// The relay address shown as the example in the "Relay address not
// configured" card; a documentation name, so copying it contacts nobody.
inline constexpr std::string_view kExampleRelayUrl = "wss://relay.example.com:8443";

// "Unknown error": the first step of "Startup failed" without a last error.
std::string_view unknown_error_text();

std::optional<HelpCard> choose_help_card(const customer::SessionStatus& status);

// The repair row shows when the phone side may need fixing: the session
// failed, no phone is listed, or ADB failed.
bool repair_row_wanted(const customer::SessionStatus& status);

// "Press Start, then connect the phone." on an idle window with no phone.
inline constexpr std::string_view kIdleHint = "Press Start, then connect the phone.";
bool idle_hint_wanted(const customer::SessionStatus& status);

}  // namespace nebu::app
