/*
 * Checks which help card, repair row and idle hint a session status leads to, and then the rows of
 * the details grid. Every entry of the situations table pairs a hand-built SessionStatus with the
 * three expected answers, and one loop puts the same status to all three functions. Entries that
 * fit several rules at once pin their order: the relay address comes first, then the idle phase, a
 * failed start, a failed ADB and last the device states. No session is started; the statuses are
 * filled in by hand.
 */
#include "app/panels/help_cards.hpp"

#include <gtest/gtest.h>

#include "app/panels/details.hpp"
#include "app_fixtures.hpp"
#include "config/portable.hpp"

namespace nebu::app {
namespace {

using customer::AdbState;
using customer::SessionPhase;
using customer::SessionStatus;

// The seven cards as the customer reads them. Written with escapes so that a
// straight quote or a lookalike arrow in the program's texts shows up here.
const HelpCard kRelayCard{
    "Relay address not configured",
    {"Open nebu-bridge.json next to the exe and set relay_url to the address your technician gave you, e.g. "
     "wss://relay.example.com:8443.",
     "Save the file, then press Stop and Start (or restart the app)."}};
// Expected in the Idle phase once the relay address is a real one, whatever the device list holds:
// an unauthorized phone does not bring the authorize card until the session is started.
const HelpCard kGettingStarted{
    "Getting started",
    {"Connect the phone with a USB data cable.",
     "On the phone: Settings \u2192 About phone \u2192 tap Build number 7 times.",
     "Developer options \u2192 enable USB debugging.",
     "Press Start; accept the \u201cAllow USB debugging\u201d prompt on the phone."}};
// The first step is the session's last_error, or "Unknown error" when that is empty; the second
// step is fixed.
HelpCard startup_failed(std::string first) {
  return {"Startup failed",
          {std::move(first), "Close other phone tools (MobileGo, Samsung Smart Switch, Flashtool) and retry."}};
}
// The ADB message becomes the first step unchanged. An empty message therefore still gives three
// steps, the first of them blank, where a failed start would fill in "Unknown error".
HelpCard adb_failed(std::string first) {
  return {"ADB could not start",
          {std::move(first), "Unplug other Android devices and retry.",
           "If this keeps happening, reinstall the phone USB driver."}};
}
// One unauthorized entry is enough, at any place in the list and even beside a ready phone.
const HelpCard kAuthorize{
    "Authorize this computer",
    {"Unlock the phone and look for \u201cAllow USB debugging?\u201d.",
     "Tap Allow (tick \u201cAlways allow from this computer\u201d).",
     "No prompt? Revoke USB debugging authorizations, then replug the cable."}};
const HelpCard kOffline{"Phone is offline", {"Replug the USB cable.", "Run Stop, then Start again."}};
// Needs an empty device list. A phone in a state without a rule, such as "recovery", gets no card
// at all rather than this one.
const HelpCard kNoPhone{
    "No phone detected",
    {"Use a USB data cable (not a charge-only cable) and a rear USB port.",
     "Unlock the phone and choose \u201cFile transfer / MTP\u201d if asked.",
     "Enable Developer options \u2192 USB debugging.",
     "Install the phone\u2019s USB driver if Windows shows an unknown device."}};

const customer::AdbDevice kReady = dev("R58N12ABC", "device", "SM G991B");

// One row of the table. The name is printed when a check fails, as the loop gives no other clue to
// the row.
struct Situation {
  const char* name;
  SessionStatus status;
  // nullopt means that no card is shown.
  std::optional<HelpCard> card;
  bool repair_row;
  bool idle_hint;
};

// The defaults, a configured relay and a running ADB, keep the earlier rules quiet, so a row that
// gives just a phase and devices really reaches the idle, failed or device rule it is about.
SessionStatus status(SessionPhase phase, std::vector<customer::AdbDevice> devices,
                     std::string relay = "wss://relay.shop.test", AdbState adb = AdbState::running) {
  SessionStatus s;
  s.phase = phase;
  s.devices = std::move(devices);
  s.relay_url = std::move(relay);
  s.adb_state = adb;
  return s;
}

// Two patterns run through the flags. The repair row is wanted when the device list is empty, the
// phase is Failed or ADB has failed, independently of the card. The idle hint needs the Idle phase
// and an empty list together: the sample host row has both and expects the hint beside the relay
// card, while the empty relay row has a phone and expects none.
std::vector<Situation> situations() {
  // Built from the program's own constant, so the row follows a change of the sample host.
  std::string sample = "wss://" + std::string(config::SAMPLE_RELAY_HOST) + ":8443";
  auto failed_with_error = status(SessionPhase::Failed, {});
  failed_with_error.last_error = "cannot write adb: permission denied";
  auto adb_down = status(SessionPhase::Running, {}, "wss://relay.shop.test", AdbState::failed);
  // Copied before the message is set, so adb_down keeps its empty message for its own rows.
  auto adb_down_msg = adb_down;
  adb_down_msg.adb_message = "ADB could not start: port in use";
  auto failed_and_adb_down = status(SessionPhase::Failed, {}, "wss://relay.shop.test", AdbState::failed);
  return {
      {"marker while running with a phone", status(SessionPhase::Running, {kReady}, "wss://YOUR-RELAY:8443"),
       kRelayCard, false, false},
      {"marker without a phone: repair row by its own rule", status(SessionPhase::Running, {}, "wss://YOUR-RELAY"),
       kRelayCard, true, false},
      {"sample host", status(SessionPhase::Idle, {}, sample), kRelayCard, true, true},
      {"empty relay", status(SessionPhase::Idle, {kReady}, ""), kRelayCard, false, false},
      {"markers are case-sensitive", status(SessionPhase::Running, {kReady}, "wss://your-relay.shop.test"),
       std::nullopt, false, false},
      {"idle with a phone: idle before device rules", status(SessionPhase::Idle, {dev("U1", "unauthorized")}),
       kGettingStarted, false, false},
      {"idle without a phone", status(SessionPhase::Idle, {}), kGettingStarted, true, true},
      {"failed without last error", status(SessionPhase::Failed, {kReady}), startup_failed("Unknown error"), true,
       false},
      {"failed with last error", failed_with_error, startup_failed("cannot write adb: permission denied"), true,
       false},
      {"failed before adb failed", failed_and_adb_down, startup_failed("Unknown error"), true, false},
      {"adb failed with an empty message", adb_down, adb_failed(""), true, false},
      {"adb failed with its message", adb_down_msg, adb_failed("ADB could not start: port in use"), true, false},
      {"adb failed before device rules",
       status(SessionPhase::Running, {dev("U1", "unauthorized")}, "wss://relay.shop.test", AdbState::failed),
       adb_failed(""), true, false},
      {"unauthorized before offline",
       status(SessionPhase::Running, {dev("O1", "offline"), dev("U1", "unauthorized")}), kAuthorize, false, false},
      {"unauthorized beside a ready phone", status(SessionPhase::Running, {kReady, dev("U1", "unauthorized")}),
       kAuthorize, false, false},
      {"offline", status(SessionPhase::Starting, {dev("O1", "offline")}), kOffline, false, false},
      {"no phone while running", status(SessionPhase::Running, {}), kNoPhone, true, false},
      {"no phone while stopping", status(SessionPhase::Stopping, {}), kNoPhone, true, false},
      {"one ready phone: no card", status(SessionPhase::Running, {kReady}), std::nullopt, false, false},
      {"a phone in another state: no card", status(SessionPhase::Running, {dev("X1", "recovery")}), std::nullopt,
       false, false},
  };
}

TEST(HelpSection, CardRepairRowAndIdleHintForEachSituation) {
  for (const auto& s : situations()) {
    // Compares optionals: a card where none is expected fails just like a wrong text.
    EXPECT_EQ(choose_help_card(s.status), s.card) << s.name;
    EXPECT_EQ(repair_row_wanted(s.status), s.repair_row) << s.name;
    EXPECT_EQ(idle_hint_wanted(s.status), s.idle_hint) << s.name;
  }
  EXPECT_EQ(kIdleHint, "Press Start, then connect the phone.");
}

TEST(Details, NineRowsInOrderAndTheAdbRowTrimmed) {
  SessionStatus s;
  s.relay_url = "wss://relay.shop.test";
  s.token = "a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6";
  s.token_source_text = "%APPDATA%\\NebuBridge (a1b2\u2026c5d6)";
  s.adb_state = AdbState::running;
  s.tools_version = "29.0.6-debian";
  s.streams_opened = 12345678901ull;
  s.tools_dir = "/home/u/.local/share/NebuBridge/platform-tools";
  s.config_path = "/opt/nebu/nebu-bridge.json";
  s.log_path = "/home/u/.config/NebuBridge/logs/nebu-bridge.log";
  // The vectors are compared whole, so a missing, extra or swapped row fails as well as a wrong
  // value.
  std::vector<DetailRow> want{
      {"Relay", "wss://relay.shop.test"},
      {"Token source", "%APPDATA%\\NebuBridge (a1b2\u2026c5d6)"},
      {"ADB", "running"},  // the empty message leaves the word alone
      {"ADB version", "29.0.6-debian"},
      {"Streams opened", "12345678901"},
      {"Tools folder", "/home/u/.local/share/NebuBridge/platform-tools"},
      {"Config file", "/opt/nebu/nebu-bridge.json"},
      {"Log file", "/home/u/.config/NebuBridge/logs/nebu-bridge.log"},
      {"UI font", "LiberationSans-Regular.ttf + DejaVuSansMono.ttf"},
  };
  // The font text is handed in separately because it is not part of the session status.
  EXPECT_EQ(details_rows(s, "LiberationSans-Regular.ttf + DejaVuSansMono.ttf"), want);

  // The text is the state word, a blank and the message, trimmed as a whole. Two leading blanks in
  // the message thus become three after "failed", while a message of nothing but white space
  // leaves the bare word.
  struct Case {
    AdbState state;
    const char* message;
    const char* text;
  } cases[] = {
      {AdbState::unknown, "", "unknown"},
      {AdbState::failed, "  ADB could not start: boom \n", "failed   ADB could not start: boom"},  // ends only
      {AdbState::external, "external server on 127.0.0.1:5037", "external external server on 127.0.0.1:5037"},
      {AdbState::starting, "\u00a0", "starting"},  // Unicode white space counts too
  };
  for (const auto& c : cases) {
    s.adb_state = c.state;
    s.adb_message = c.message;
    EXPECT_EQ(adb_detail_text(s), c.text);
  }
  // The status still holds the last case, starting with a no-break space, so index 2, the ADB row,
  // must show the same trimmed text as adb_detail_text.
  EXPECT_EQ(details_rows(s, "")[2].value, "starting");
}

}  // namespace
}  // namespace nebu::app
