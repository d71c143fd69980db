/*
 * Builds the plain text that leaves the window, as a support report or a copied log, and prepares
 * the log lines drawn on screen. The report gathers host facts, then writes one labelled line per
 * status field and ends with the newest log entries. The log functions read the caller's entries
 * through spans, so a shortened tail is a view into the same storage and is valid only as long as
 * that is.
 */
#include "app/panels/support_report.hpp"

#include <fmt/format.h>

#include "config/utf8.hpp"
#include "product/relay_mask.hpp"
#include "product/product.hpp"
#include "platform/platform.hpp"

namespace nebu::app {

namespace {

std::string devices_text(const customer::SessionStatus& status) {
  std::string out;
  for (const auto& d : status.devices) {
    // Every entry adds at least its two spaces, so an empty string surely means that this is the
    // first one.
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {} {}", d.serial, d.model, d.state);
  }
  return out;
}

std::string region_text(const customer::SessionStatus& status) {
  if (!status.active_relay) return "None";
  return fmt::format("Some({})", *status.active_relay);
}

}  // namespace

ReportHost current_report_host() {
  ReportHost host;
  host.os = platform::target_os();
  host.arch = platform::target_arch();
  host.remote = platform::is_remote_session();
  auto renderer = platform::get_env(kRendererEnvVar);
  // An unset variable and one that is not valid UTF-8 both give "unknown", which keeps broken
  // bytes out of the report.
  host.renderer = renderer && config::utf8::is_valid(*renderer) ? *renderer : "unknown";
  return host;
}

std::string build_support_report(std::span<const logging::LogEntry> log_tail, const customer::SessionStatus& status) {
  return build_support_report(log_tail, status, current_report_host());
}

std::string build_support_report(std::span<const logging::LogEntry> log_tail, const customer::SessionStatus& status,
                                 const ReportHost& host) {
  // Must be the steady clock, as the tunnel state's instants are compared with it for the
  // connected time and the retry countdown.
  auto now = std::chrono::steady_clock::now();
  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += '\n';
  };
  line(version_text());
  line(fmt::format("os: {} {} ({})", host.os, host.arch, host.remote ? "remote/vm" : "local"));
  line(fmt::format("renderer: {}", host.renderer));
  // The configured URL carries no token; one pasted into it by hand is
  // masked all the same, with any other secret-looking query value.
  line(fmt::format("relay: {}", mask_relay_url(status.relay_url, status.token)));
  line(fmt::format("tunnel: {}", tunnel_state_text(status.tunnel_state, now)));
  line(fmt::format("region: {}", region_text(status)));
  line(fmt::format("phase: {}", customer::phase_name(status.phase)));
  line(fmt::format("adb: {} {}", customer::adb_state_name(status.adb_state), config::utf8::trim(status.adb_message)));
  line(fmt::format("adb version: {}", status.tools_version));
  line(fmt::format("devices: [{}]", devices_text(status)));
  line(fmt::format("last_error: {}", status.last_error.value_or("")));
  line(fmt::format("tools: {}", status.tools_dir));
  line("--- log tail ---");
  // Keeps the newest entries, which stand at the end. The size test comes first because the
  // unsigned subtraction would wrap for a shorter log.
  auto tail = log_tail.size() > kReportLogLines ? log_tail.subspan(log_tail.size() - kReportLogLines) : log_tail;
  for (const auto& entry : tail) line(entry.format_line());
  return out;
}

std::string copy_log_text(std::span<const logging::LogEntry> log_tail) {
  std::string out;
  for (std::size_t i = 0; i < log_tail.size(); ++i) {
    // The break goes between entries, so the copied text has no trailing newline, unlike the
    // report, and an empty log gives an empty string.
    if (i > 0) out += '\n';
    out += log_tail[i].format_line();
  }
  return out;
}

std::string line_count_text(std::size_t lines) { return fmt::format("{} lines", lines); }

std::span<const logging::LogEntry> drawn_log_tail(std::span<const logging::LogEntry> log_tail) {
  return log_tail.size() > kLogTailDrawn ? log_tail.subspan(log_tail.size() - kLogTailDrawn) : log_tail;
}

LogTailLine log_tail_line(const logging::LogEntry& entry) {
  Tone tone = Tone::text;
  switch (entry.level) {
    case logging::LogLevel::Error: tone = Tone::red; break;
    case logging::LogLevel::Warn: tone = Tone::amber; break;
    case logging::LogLevel::Info: tone = Tone::text; break;
    case logging::LogLevel::Debug:
    case logging::LogLevel::Trace: tone = Tone::muted; break;
  }
  // The level is padded to five characters, so that "WARN" and "ERROR" leave the messages starting
  // in the same column when the times are equally long.
  return {fmt::format("{}  {:5}  {}", entry.time, logging::level_name(entry.level), entry.message), tone};
}

}  // namespace nebu::app
