#pragma once
// The texts of the activity panel: the support report that "Diagnostics"
// copies, the log that "Copy log" copies, and the on-screen log tail.
//
// The support report is what the customer pastes to the technician, so it
// must never carry the customer token: it lists the configured relay URL
// (which has no token query; a token written into it by hand is masked), not
// the token source, and the log lines, whose messages carry only masked
// tokens.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "app/panels/main_panel_model.hpp"
#include "logging/log_buffer.hpp"
#include "status/status.hpp"

namespace nebu::app {

// The report's log section holds at most this many of the newest lines.
inline constexpr std::size_t kReportLogLines = 40;
// The window draws at most this many of the newest log lines.
inline constexpr std::size_t kLogTailDrawn = 500;

// The variable in which the launcher names the renderer being tried (it sets
// it before each attempt).
inline constexpr const char* kRendererEnvVar = "NEBU_BRIDGE_RENDERER";

// What the report says about the machine it runs on.
struct ReportHost {
  std::string os;    // the build's target system, "linux" or "windows"
  std::string arch;  // its processor, "x86_64"
  bool remote = false;  // a remote desktop session
  std::string renderer;  // NEBU_BRIDGE_RENDERER, or "unknown"
};

// The facts of this process and machine.
ReportHost current_report_host();

// The report with this machine's facts.
std::string build_support_report(std::span<const logging::LogEntry> log_tail, const customer::SessionStatus& status);
// The same with given facts.
std::string build_support_report(std::span<const logging::LogEntry> log_tail, const customer::SessionStatus& status,
                                 const ReportHost& host);

// Every entry in the log file's line form, joined by "\n" (none after the
// last); an empty tail gives an empty text.
std::string copy_log_text(std::span<const logging::LogEntry> log_tail);

// "{} lines".
std::string line_count_text(std::size_t lines);

// The newest entries that the window draws, oldest first.
std::span<const logging::LogEntry> drawn_log_tail(std::span<const logging::LogEntry> log_tail);

// One drawn log line: "{time}  {level:5}  {message}" (no target), coloured by
// its level.
struct LogTailLine {
  std::string text;
  Tone tone;
};
LogTailLine log_tail_line(const logging::LogEntry& entry);

}  // namespace nebu::app
