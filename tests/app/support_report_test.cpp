/*
 * Builds support reports, log copies and header labels from hand-made session data and compares
 * the text with fixed strings. Entries come from log_entries, which fills a real log buffer, and
 * lines_of splits the output so that a test can check each line by its index. The busy-session
 * test puts a new token into several inputs and then searches the whole report for it. The host
 * test changes an environment variable of the process and puts it back, so tests that run later
 * see the old value.
 */
#include "app/panels/support_report.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/panels/header_model.hpp"
#include "app_fixtures.hpp"
#include "config/token.hpp"

namespace nebu::app {
namespace {

using customer::AdbState;
using customer::SessionPhase;
using customer::SessionStatus;
using logging::LogEntry;
using logging::LogLevel;

// Splits text whose lines each end in a line feed and drops the line feeds: "a\nb\n" gives "a" and
// "b", and an empty text gives no lines. A last piece without a line feed fails the test and is
// not returned.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    EXPECT_NE(nl, std::string::npos) << "every line ends in a line feed";
    // EXPECT_NE does not stop the function. Going on with npos would wrap at + 1 round to 0 and
    // the loop would start again without end.
    if (nl == std::string::npos) break;
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// `n` entries as the real log store makes them.
std::vector<LogEntry> log_entries(std::size_t n, const std::string& message_prefix = "event") {
  // The buffer is made for exactly the number of entries pushed, so tail[i] is the entry with
  // number i. Levels alternate, with Info on even numbers and Warn on odd ones.
  auto buffer = logging::LogBuffer::create(n);
  for (std::size_t i = 0; i < n; ++i)
    buffer->push(i % 2 ? LogLevel::Warn : LogLevel::Info, "nebu_bridge_core::mux", fmt::format("{} {}", message_prefix, i));
  return buffer->since(0);
}

// The third field selects "(local)" when false and "(remote/vm)" when true.
const ReportHost kHost{"linux", "x86_64", false, "sdlr"};

// Empty values keep their label, so the report has 13 lines before the log entries whatever the
// session holds. The next test relies on that when it reads lines by index.
TEST(SupportReport, TheLinesInOrderForAQuietWindow) {
  SessionStatus s;
  s.relay_url = "wss://relay.shop.test";
  s.adb_state = AdbState::running;  // with an empty message: one trailing blank
  auto report = build_support_report({}, s, kHost);
  EXPECT_EQ(report,
            "TARNO ADB ZOLT 0.1.0\n"
            "os: linux x86_64 (local)\n"
            "renderer: sdlr\n"
            "relay: wss://relay.shop.test\n"
            "tunnel: Not connected\n"
            "region: None\n"
            "phase: Idle\n"
            "adb: running \n"
            "adb version: \n"
            "devices: []\n"
            "last_error: \n"
            "tools: \n"
            "--- log tail ---\n");
}

TEST(SupportReport, ABusySessionWithARealTokenLeavesTheTokenOut) {
  // The token is new on each run, so the search below does not depend on one chosen value.
  const std::string token = config::generate_token();
  ASSERT_TRUE(config::is_valid_token(token));
  SessionStatus s;
  s.phase = SessionPhase::Running;
  s.tunnel_state = customer::tunnel_state::Connecting{3};
  s.adb_state = AdbState::failed;
  // The blanks and the tab around the message must be gone in the report, leaving one blank after
  // the state.
  s.adb_message = "  ADB could not start: port 5037 in use\t";
  // The second device has no model. Its empty place stays in the list, which is why two blanks
  // stand between the serial and "offline".
  s.devices = {dev("R58N12ABC", "device", "SM G991B"), dev("emulator-5554", "offline")};
  s.last_error = "E-TLS [tls] certificate verify failed";
  // A token pasted into the relay address by hand.
  s.relay_url = "wss://relay.shop.test/?region=eu&token=" + token;
  s.token = token;
  s.token_source_text = fmt::format("nebu-bridge.json ({})", config::mask_token(token));
  s.tools_version = "29.0.6-debian";
  s.tools_dir = "/tmp/tools";
  s.active_relay = 1;
  // The log carries the token only masked, as every log event does.
  auto tail = log_entries(45, "customer app started token=" + config::mask_token(token));

  auto report = build_support_report(tail, s, ReportHost{"linux", "x86_64", true, ""});
  auto lines = lines_of(report);
  // 13 fixed lines, the last being the log marker, and then 40 entries.
  ASSERT_EQ(lines.size(), 13u + 40u);
  EXPECT_EQ(lines[1], "os: linux x86_64 (remote/vm)");
  EXPECT_EQ(lines[2], "renderer: ");
  // The whole value after token= becomes ***, while the region parameter stays readable.
  EXPECT_EQ(lines[3], "relay: wss://relay.shop.test/?region=eu&token=***");
  EXPECT_EQ(lines[4], "tunnel: Connecting\u2026 (try 3)");
  EXPECT_EQ(lines[5], "region: Some(1)");  // the second endpoint, 0-based
  EXPECT_EQ(lines[6], "phase: Running");
  EXPECT_EQ(lines[7], "adb: failed ADB could not start: port 5037 in use");
  EXPECT_EQ(lines[8], "adb version: 29.0.6-debian");
  EXPECT_EQ(lines[9], "devices: [R58N12ABC SM G991B device, emulator-5554  offline]");
  EXPECT_EQ(lines[10], "last_error: E-TLS [tls] certificate verify failed");
  EXPECT_EQ(lines[11], "tools: /tmp/tools");
  EXPECT_EQ(lines[12], "--- log tail ---");
  // The newest 40 of 45, oldest first, in the log file's line form.
  EXPECT_EQ(lines[13], tail[5].format_line());
  // 45 entries less the 40 shown leaves five out, so the tail runs from tail[5] to tail[44].
  EXPECT_EQ(lines.back(), tail[44].format_line());

  // Not the token, not the shared form, and no piece of it longer than the
  // masked form shows.
  EXPECT_EQ(report.find(token), std::string::npos);
  EXPECT_EQ(report.find(s.shareable_token()), std::string::npos);
  // The masked form shows at most four characters in a row from either end, so any run of five
  // would be a leak. The windows overlap by four and include the last one: a 16-character token
  // gives 12 of them.
  for (std::size_t at = 0; at + 5 <= token.size(); ++at)
    EXPECT_EQ(report.find(token.substr(at, 5)), std::string::npos) << token.substr(at, 5);
}

TEST(SupportReport, HostFactsFromTheEnvironment) {
  // The text is copied at once because a later setenv may change or free what getenv returned.
  // After that the pointer serves only to tell whether the variable was set.
  const char* saved = std::getenv(kRendererEnvVar);
  std::string saved_value = saved ? saved : "";
  struct Case {
    const char* value;  // nullptr: unset
    // An unset variable and bytes that are not valid UTF-8 both read as "unknown". A variable that
    // is set but empty stays empty.
    const char* renderer;
  } cases[] = {{nullptr, "unknown"}, {"ogl3", "ogl3"}, {"", ""}, {"\xff\xfe", "unknown"}};
  for (const auto& c : cases) {
    if (c.value) ::setenv(kRendererEnvVar, c.value, 1);
    else ::unsetenv(kRendererEnvVar);
    EXPECT_EQ(current_report_host().renderer, c.renderer);
  }
  // Set-but-empty and unset give different results above, so the variable is restored to exactly
  // the state it had.
  if (saved) ::setenv(kRendererEnvVar, saved_value.c_str(), 1);
  else ::unsetenv(kRendererEnvVar);
  auto host = current_report_host();
  EXPECT_EQ(host.os, "linux");
  EXPECT_EQ(host.arch, "x86_64");
}

TEST(ActivityPanel, CopyLogCountAndTheDrawnTail) {
  EXPECT_EQ(copy_log_text({}), "");
  auto tail = log_entries(1000);
  auto text = copy_log_text(tail);
  // The copied text has no line feed at its end, so one is added before lines_of, which demands
  // it.
  EXPECT_NE(text.back(), '\n');
  auto lines = lines_of(text + "\n");
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_EQ(lines.front(), tail.front().format_line());
  EXPECT_EQ(lines.back(), tail.back().format_line());
  EXPECT_EQ(line_count_text(tail.size()), "1000 lines");

  // Only the newest 500 are drawn. Of 1000 entries the first drawn is therefore tail[500],
  // recognised by its sequence number.
  auto drawn = drawn_log_tail(tail);
  ASSERT_EQ(drawn.size(), 500u);
  EXPECT_EQ(drawn.front().seq, tail[500].seq);
  // A shorter log is drawn whole.
  EXPECT_EQ(drawn_log_tail(std::span(tail).first(3)).size(), 3u);
}

// The level is padded to five characters and followed by two blanks, so "WARN" has three blanks
// after it and "ERROR" two, and the messages line up.
TEST(ActivityPanel, LogTailLineFormAndColourByLevel) {
  struct Case {
    LogLevel level;
    const char* text;
    Tone tone;
  } cases[] = {
      {LogLevel::Error, "10:00:00.125  ERROR  boom", Tone::red},
      {LogLevel::Warn, "10:00:00.125  WARN   boom", Tone::amber},
      {LogLevel::Info, "10:00:00.125  INFO   boom", Tone::text},
      {LogLevel::Debug, "10:00:00.125  DEBUG  boom", Tone::muted},
      {LogLevel::Trace, "10:00:00.125  TRACE  boom", Tone::muted},
  };
  for (const auto& c : cases) {
    auto line = log_tail_line(LogEntry{"10:00:00.125", c.level, "session", "boom", 7});
    EXPECT_EQ(line.text, c.text);  // no target on screen
    EXPECT_EQ(line.tone, c.tone) << c.text;
  }
}

TEST(Header, ThemeButtonCyclesAndTheVersion) {
  using config::Theme;
  Theme t = Theme::Auto;
  std::vector<std::string> labels;
  // Three themes and four steps, so the last label shows that the cycle returns to Auto.
  for (int i = 0; i < 4; ++i) {
    labels.push_back(theme_button_label(t));
    t = next_theme(t);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Theme: Auto", "Theme: Light", "Theme: Dark", "Theme: Auto"}));
  EXPECT_EQ(version_label(), "v0.1.0");
}

}  // namespace
}  // namespace nebu::app
