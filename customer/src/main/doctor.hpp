#pragma once
// The doctor report: what `--doctor` prints instead of opening the window, a
// plain-text compatibility report a customer can paste into a message, with
// a verdict that becomes the exit code (OK 0, DEGRADED 1).
//
// Building it has one side effect: the carried platform-tools are written
// into the tools folder (that is what it checks). The report's facts are
// gathered by build_doctor_report and laid out by format_doctor_report, so
// the layout is tested without touching the disk.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "product/relay_mask.hpp"

namespace nebu::app {

inline constexpr const char* kDoctorReportFileName = "nebu-bridge-doctor.txt";

struct DoctorReport {
  std::string text;  // every line ended by "\n"
  bool ok = false;   // OK, else DEGRADED
};

// True when the relay URL was never filled in: it holds the placeholder
// relay domain or "YOUR-RELAY" (both case-sensitive).
bool is_placeholder_relay(std::string_view relay_url);

// What the report shows beyond the settings.
struct DoctorFacts {
  std::filesystem::path exe;  // the executable's path, else the executable folder
  std::string renderer_label;
  bool settings_file_present = false;  // config_path names a file (not a folder)
  std::filesystem::path tools_dir;
  // The adb program written out into the tools folder, or the writer's error.
  std::optional<std::filesystem::path> adb;
  std::string tools_error;
  std::string tools_revision;
};

DoctorReport format_doctor_report(const config::Settings& settings, const DoctorFacts& facts);

// Gathers the facts (writing out the platform-tools) and lays them out.
// Never fails.
DoctorReport build_doctor_report(const config::Settings& settings, const std::filesystem::path& exe_dir,
                                 const std::filesystem::path& tools_dir, const std::string& renderer_label);

// Writes the text into `exe_dir`, else into the temp folder; returns the path
// of the last attempt. Never fails.
std::filesystem::path write_doctor_report(std::string_view text, const std::filesystem::path& exe_dir);

}  // namespace nebu::app
