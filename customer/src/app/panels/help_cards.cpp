/*
 * Chooses what guidance the main panel offers, working purely from a status snapshot. The card is
 * picked by a chain of tests in which the first match wins, so at most one problem is explained at
 * a time, from configuration through session and ADB down to the phone. The two row tests at the
 * end look at the same status but do not depend on which card was picked.
 */
#include "app/panels/help_cards.hpp"

#include <fmt/format.h>

#include "config/portable.hpp"

namespace nebu::app {

namespace {

using customer::AdbState;
using customer::SessionPhase;
using customer::SessionStatus;

// Case-sensitive substring tests, as the sample settings file writes them.
bool relay_unconfigured(const std::string& url) {
  // The searches match anywhere in the URL, so a scheme, port or path around a placeholder makes
  // no difference.
  return url.empty() || url.find(kRelayUrlMarker) != std::string::npos ||
         url.find(config::SAMPLE_RELAY_HOST) != std::string::npos;
}

}  // namespace

std::string_view unknown_error_text() { return "Unknown error"; }

// The order of the tests matters. An idle session with no devices gets "Getting started", not "No
// phone detected", and an unconfigured relay hides even a failed session's error.
std::optional<HelpCard> choose_help_card(const SessionStatus& status) {
  if (relay_unconfigured(status.relay_url)) {
    return HelpCard{"Relay address not configured",
                    {fmt::format("Open nebu-bridge.json next to the exe and set relay_url to the address your "
                                 "technician gave you, e.g. {}.",
                                 kExampleRelayUrl),
                     "Save the file, then press Stop and Start (or restart the app)."}};
  }
  if (status.phase == SessionPhase::Idle) {
    return HelpCard{"Getting started",
                    {"Connect the phone with a USB data cable.",
                     "On the phone: Settings → About phone → tap Build number 7 times.",
                     "Developer options → enable USB debugging.",
                     "Press Start; accept the “Allow USB debugging” prompt on the phone."}};
  }
  if (status.phase == SessionPhase::Failed) {
    return HelpCard{"Startup failed",
                    {status.last_error ? *status.last_error : std::string(unknown_error_text()),
                     "Close other phone tools (MobileGo, Samsung Smart Switch, Flashtool) and retry."}};
  }
  // Tested before the device list, which may be empty as well; the missing-phone card would then
  // point to the wrong cause.
  if (status.adb_state == AdbState::failed) {
    return HelpCard{"ADB could not start",
                    {status.adb_message, "Unplug other Android devices and retry.",
                     "If this keeps happening, reinstall the phone USB driver."}};
  }
  // One unauthorized phone is enough, even when another is ready or offline.
  if (status.any_unauthorized()) {
    return HelpCard{"Authorize this computer",
                    {"Unlock the phone and look for “Allow USB debugging?”.",
                     "Tap Allow (tick “Always allow from this computer”).",
                     "No prompt? Revoke USB debugging authorizations, then replug the cable."}};
  }
  if (status.any_offline()) {
    return HelpCard{"Phone is offline", {"Replug the USB cable.", "Run Stop, then Start again."}};
  }
  // Idle and Failed have already returned, so this also covers a session that is still starting or
  // stopping.
  if (status.devices.empty()) {
    return HelpCard{"No phone detected",
                    {"Use a USB data cable (not a charge-only cable) and a rear USB port.",
                     "Unlock the phone and choose “File transfer / MTP” if asked.",
                     "Enable Developer options → USB debugging.",
                     "Install the phone’s USB driver if Windows shows an unknown device."}};
  }
  return std::nullopt;
}

// An empty device list suffices in any phase, so an idle window without devices satisfies both
// this and the idle hint.
bool repair_row_wanted(const SessionStatus& status) {
  return status.phase == SessionPhase::Failed || status.devices.empty() || status.adb_state == AdbState::failed;
}

bool idle_hint_wanted(const SessionStatus& status) {
  return status.phase == SessionPhase::Idle && status.devices.empty();
}

}  // namespace nebu::app
