/*
 * Decides what the repair row's buttons hand to their workers and words the result lines, without
 * starting anything or touching the disk.
 */
#include "app/panels/repair_model.hpp"

#include <fmt/format.h>

namespace nebu::app {

FixClick fix_now_click(const customer::SessionStatus& status, std::string_view adb_name) {
  if (status.tools_dir.empty()) return {kFixNeedsStartNotice, std::nullopt};
  return {kFixStartedNotice, std::filesystem::path(status.tools_dir) / adb_name};
}

std::filesystem::path usb_driver_dir(const std::filesystem::path& logs_dir) {
  // "…/logs/" names the same folder as "…/logs".
  auto dir = logs_dir;
  // A trailing slash leaves an empty filename, and parent_path would then remove only the slash:
  // "/a/logs/" first becomes "/a/logs", so the result is "/a/usb-driver". A bare root is left
  // alone.
  if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
  return dir.parent_path() / "usb-driver";
}

std::string fix_result_text(std::string message, bool driver_missing) {
  if (driver_missing) message += " · USB driver missing: click Get USB driver";
  return message;
}

std::string driver_result_text(const rt::Result<std::filesystem::path, std::string>& result) {
  if (result) return fmt::format("Driver folder opened: {}", result.value().string());
  return fmt::format("Driver download failed: {}", result.error());
}

}  // namespace nebu::app
