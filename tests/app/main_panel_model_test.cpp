/*
 * Checks the functions that turn a session status, the traffic counts and a moment in time into
 * the texts, tones and button states of the main panel. The current time is always passed in, so
 * the tests compare exact clock texts without waiting. The small formatters for bytes, uptime and
 * tunnel state come first; their wording then returns inside the relay card and the start and stop
 * row, so a change of format shows up in both places.
 */
#include "app/panels/main_panel_model.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "app_fixtures.hpp"

namespace nebu::app {
namespace {

using namespace std::chrono_literals;
using customer::AdbState;
namespace ts = customer::tunnel_state;

// Units step by 1024 and the value gets one decimal, except for plain bytes. The unit is picked
// before rounding: 1048575 / 1024 is 1023.999, which prints as 1024.0 KiB. The largest input,
// about 2^64, divided by 2^30 gives 2^34, the 17179869184.0 in the last row.
TEST(FormatBytes, UnitsAndRounding) {
  struct Case {
    std::uint64_t n;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},  // just below 1 MiB: the unit follows the value, the display rounds
      {1048576, "1.0 MiB"},
      {1073741824, "1.0 GiB"},
      {5ull << 40, "5120.0 GiB"},  // no unit above GiB
      {UINT64_MAX, "17179869184.0 GiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_bytes(c.n), c.text) << c.n;
}

// Minutes are not carried into hours, so 3600 s reads 60:00. Part seconds are dropped, a negative
// span counts as zero, and a missing start gives a dash instead of a time.
TEST(FormatUptime, MinutesAndTwoDigitSeconds) {
  // The offset keeps the moments before and after it well clear of the clock's zero point.
  const MonoTime t0 = MonoTime{} + 1000h;
  EXPECT_EQ(format_uptime(std::nullopt, t0), "\u2014");
  struct Case {
    std::chrono::milliseconds elapsed;
    const char* text;
  } cases[] = {
      {0ms, "0:00"}, {999ms, "0:00"}, {59s, "0:59"}, {61s, "1:01"}, {3600s, "60:00"}, {-5s, "0:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_uptime(t0, t0 + c.elapsed), c.text) << c.elapsed.count();
}

// The attempt number appears from the second try on; 0 and 1 read alike. A connection of 3725 s is
// 62 * 60 + 5, hence 62:05. The countdown drops part seconds, so 4900 ms left reads 4s, and a
// deadline already past stays at 0s instead of going negative.
TEST(TunnelStateText, EveryStateAndTheClockAtItsEdges) {
  const MonoTime now = MonoTime{} + 1000h;
  struct Case {
    TunnelState state;
    const char* text;
  } cases[] = {
      {ts::Disconnected{}, "Not connected"},
      {ts::Connecting{0}, "Connecting\u2026"},
      {ts::Connecting{1}, "Connecting\u2026"},
      {ts::Connecting{2}, "Connecting\u2026 (try 2)"},
      {ts::Connecting{3}, "Connecting\u2026 (try 3)"},
      {ts::Connected{now - 3725s}, "Connected \u00b7 62:05"},
      {ts::Connected{now - 59999ms}, "Connected \u00b7 0:59"},  // truncated, not rounded
      {ts::Connected{now + 10s}, "Connected \u00b7 0:00"},      // a start in the future counts as 0
      {ts::Retrying{"E-TCP-TIMEOUT", "hint", "detail", now + 4900ms, 2}, "Retrying in 4s \u00b7 E-TCP-TIMEOUT"},
      {ts::Retrying{"E-TUNNEL", "hint", "detail", now - 1s, 2}, "Retrying in 0s \u00b7 E-TUNNEL"},
  };
  for (const auto& c : cases) EXPECT_EQ(tunnel_state_text(c.state, now), c.text);
}

// The first entry in state "device" is shown, or the first entry of the list when none is ready.
// The title is the model, or the serial when the model is empty. The "+N more" part belongs to a
// ready phone: two phones that are both unusable show the first without a count, and the amber dot
// marks that the state word needs attention.
TEST(PhoneCard, TitleSubLineAndDotForEachDeviceList) {
  struct Case {
    std::vector<customer::AdbDevice> devices;
    const char* title;
    const char* sub_line;
    Tone dot;
  } cases[] = {
      {{}, "No phone detected", "Plug the phone in with a USB cable", Tone::muted},
      {{dev("A1", "device")}, "A1", "A1 \u00b7 connected", Tone::green},
      {{dev("A1", "device", "Pixel 7")}, "Pixel 7", "A1 \u00b7 connected", Tone::green},
      // The ready device is shown even when it is not first; every other entry counts as "more".
      {{dev("U1", "unauthorized"), dev("R58N", "device", "SM G991B")},
       "SM G991B",
       "R58N \u00b7 connected \u00b7 +1 more",
       Tone::green},
      {{dev("A1", "device", "X"), dev("B2", "offline"), dev("C3", "device")},
       "X",
       "A1 \u00b7 connected \u00b7 +2 more",
       Tone::green},
      {{dev("U1", "unauthorized")}, "U1", "U1 \u00b7 unauthorized", Tone::amber},
      {{dev("O1", "offline", "Moto"), dev("U2", "unauthorized")}, "Moto", "O1 \u00b7 offline", Tone::amber},
  };
  for (const auto& c : cases) {
    SessionStatus s;
    s.devices = c.devices;
    auto view = phone_card(s);
    EXPECT_EQ(view.title, c.title);
    EXPECT_EQ(view.sub_line, c.sub_line);
    EXPECT_EQ(view.dot, c.dot) << c.sub_line;
  }
}

// The peer flag matters just while connected. A flag left at true must not turn a disconnected or
// retrying tunnel green or name a technician.
TEST(RelayCard, StateWordAndDotForEachTunnelState) {
  const MonoTime now = MonoTime{} + 1000h;
  struct Case {
    TunnelState state;
    bool peer_online;
    const char* word;
    Tone dot;
  } cases[] = {
      {ts::Disconnected{}, false, "press Start", Tone::muted},
      {ts::Disconnected{}, true, "press Start", Tone::muted},
      {ts::Connecting{1}, false, "contacting the relay", Tone::amber},
      {ts::Connected{now}, true, "technician connected", Tone::green},
      {ts::Connected{now}, false, "waiting for technician", Tone::amber},
      {ts::Retrying{"E-DNS", "h", "d", now, 1}, true, "will retry automatically", Tone::amber},
  };
  for (const auto& c : cases) {
    auto w = relay_state_word(c.state, c.peer_online);
    EXPECT_EQ(w.word, c.word);
    EXPECT_EQ(w.dot, c.dot) << c.word;
  }
}

TEST(RelayCard, HintOnlyWhileRetryingAndTheTrafficLine) {
  const MonoTime now = MonoTime{} + 1000h;
  SessionStatus s;
  s.relay_url = "wss://relay.test:8443";
  s.tunnel_state = ts::Connected{now - 61s};
  // 1536 is the upward count and 1023 the downward one; the state word of the relay leads the
  // line.
  auto view = relay_card(s, TrafficView{1536, 1023, false}, now);
  EXPECT_EQ(view.title, "Connected \u00b7 1:01");
  EXPECT_FALSE(view.hint);
  EXPECT_EQ(view.relay_url, "wss://relay.test:8443");
  EXPECT_EQ(view.dot, Tone::amber);
  // Two blanks before the down arrow.
  EXPECT_EQ(view.traffic, "waiting for technician \u00b7 \u2191 1.5 KiB  \u2193 1023 B");

  // The same status moves on to retrying: the error code goes into the title, the second member
  // becomes the hint, and a default TrafficView shows zero counts.
  s.tunnel_state = ts::Retrying{"E-TLS-CERT", "The relay's certificate is not trusted", "x", now + 3s, 4};
  view = relay_card(s, TrafficView{}, now);
  EXPECT_EQ(view.title, "Retrying in 3s \u00b7 E-TLS-CERT");
  EXPECT_EQ(view.hint, "The relay's certificate is not trusted");
  EXPECT_EQ(view.traffic, "will retry automatically \u00b7 \u2191 0 B  \u2193 0 B");
}

TEST(TokenCard, TextWithAndWithoutActiveRelayAndTheButtonAndCaption) {
  SessionStatus s;
  s.token = "a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6";
  auto view = token_card(s, false, false);
  EXPECT_EQ(view.token_text, s.token);  // before any relay carried the tunnel: the bare token
  EXPECT_EQ(view.button_label, "Copy token");
  EXPECT_EQ(view.caption,
            "Send this token to the technician. It identifies this PC and stays the same across restarts.");

  // The index counts from zero but the suffix from one, so 0 gives -r1 and 2 gives -r3. Zero is a
  // real relay here; treating it as "none" would drop the suffix.
  s.active_relay = 0;
  view = token_card(s, true, true);
  EXPECT_EQ(view.token_text, s.token + "-r1");
  EXPECT_EQ(view.button_label, "Copied");
  EXPECT_EQ(view.caption,
            "Token is on your clipboard \u2014 paste it to your technician. It stays the same across restarts.");

  s.active_relay = 2;
  EXPECT_EQ(token_card(s, false, true).token_text, s.token + "-r3");
}

// Exactly one of the two buttons is enabled in each phase: Start when Idle or Failed, Stop in the
// other three, even while already stopping. The uptime is shown in every phase as long as a start
// time is set.
TEST(StartStopRow, EnablingAndPhaseLabelPerPhase) {
  const MonoTime now = MonoTime{} + 1000h;
  struct Case {
    SessionPhase phase;
    bool start;
    bool stop;
    const char* label;
  } cases[] = {
      {SessionPhase::Idle, true, false, "Stopped \u00b7 uptime 1:05"},
      {SessionPhase::Starting, false, true, "Starting\u2026 \u00b7 uptime 1:05"},
      {SessionPhase::Running, false, true, "Running \u00b7 uptime 1:05"},
      {SessionPhase::Stopping, false, true, "Stopping\u2026 \u00b7 uptime 1:05"},
      {SessionPhase::Failed, true, false, "Failed \u00b7 uptime 1:05"},
  };
  for (const auto& c : cases) {
    SessionStatus s;
    s.phase = c.phase;
    s.started = now - 65s;
    auto view = start_stop_row(s, now);
    EXPECT_EQ(view.start_enabled, c.start) << c.label;
    EXPECT_EQ(view.stop_enabled, c.stop) << c.label;
    EXPECT_EQ(view.phase_label, c.label);
  }
  // A default status is Idle without a start time, which gives the dash in place of the clock.
  SessionStatus never_started;
  EXPECT_EQ(start_stop_row(never_started, now).phase_label, "Stopped \u00b7 uptime \u2014");
}

// A failure is shown in any phase and in red. The other states appear while Running and stay
// muted; before that the label is left out.
TEST(StartStopRow, AdbLabelByStateAndPhase) {
  struct Case {
    AdbState adb;
    SessionPhase phase;
    // nullopt means no label, and the tone of such a row is then not compared.
    std::optional<std::string> text;
    Tone tone;
  } cases[] = {
      {AdbState::failed, SessionPhase::Idle, "ADB problem", Tone::red},  // in any phase
      {AdbState::failed, SessionPhase::Running, "ADB problem", Tone::red},
      {AdbState::running, SessionPhase::Idle, std::nullopt, Tone::muted},
      {AdbState::running, SessionPhase::Starting, std::nullopt, Tone::muted},
      {AdbState::unknown, SessionPhase::Running, "ADB unknown", Tone::muted},
      {AdbState::starting, SessionPhase::Running, "ADB starting", Tone::muted},
      {AdbState::running, SessionPhase::Running, "ADB running", Tone::muted},
      {AdbState::external, SessionPhase::Running, "ADB external", Tone::muted},
  };
  for (const auto& c : cases) {
    SessionStatus s;
    s.adb_state = c.adb;
    s.phase = c.phase;
    auto label = adb_label(s);
    // Has to stop the test on a mismatch: the lines below read *c.text, which would be an empty
    // optional if a label came back where none is expected.
    ASSERT_EQ(label.has_value(), c.text.has_value()) << customer::adb_state_name(c.adb);
    if (label) {
      EXPECT_EQ(label->text, *c.text);
      EXPECT_EQ(label->tone, c.tone);
    }
  }
}

TEST(MainPanel, NoticeLabelAndLastError) {
  EXPECT_FALSE(notice_label(std::nullopt));
  EXPECT_FALSE(notice_label("Token copied"));  // relabels the button instead
  EXPECT_EQ(notice_label("Log copied"), "Log copied");

  SessionStatus s;
  // An empty last_error gives no label in the default Idle phase.
  EXPECT_FALSE(last_error_label(s));
  s.last_error = "E-DNS [dns] no such host";
  for (auto phase : {SessionPhase::Idle, SessionPhase::Starting, SessionPhase::Stopping, SessionPhase::Failed}) {
    s.phase = phase;
    EXPECT_EQ(last_error_label(s), s.last_error);
  }
  s.phase = SessionPhase::Running;  // hidden while running, even when set
  EXPECT_FALSE(last_error_label(s));
}

}  // namespace
}  // namespace nebu::app
