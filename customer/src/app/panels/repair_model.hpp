#pragma once
// The repair row's decisions: what a click on "Fix now" or "Get USB driver"
// hands to its worker, and the one line each worker leaves in the status's
// `adb_message`.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "rt/result.hpp"
#include "status/status.hpp"

namespace nebu::app {

inline constexpr std::string_view kFixNeedsStartNotice = "Press Start once, then Fix";
inline constexpr std::string_view kFixStartedNotice = "Repairing ADB…";
inline constexpr std::string_view kDriverStartedNotice = "Downloading USB driver…";

// What a click on "Fix now" does: always a notice; a worker only once a
// session has written out the platform-tools, with the adb program there.
struct FixClick {
  std::string_view notice;
  std::optional<std::filesystem::path> adb;
};
FixClick fix_now_click(const customer::SessionStatus& status, std::string_view adb_name);

// The configuration folder's "usb-driver": the parent of the log folder
// joined with "usb-driver".
std::filesystem::path usb_driver_dir(const std::filesystem::path& logs_dir);

// The repair's message, with the hint to get the driver when Windows lists a
// USB device without one.
std::string fix_result_text(std::string message, bool driver_missing);

// "Driver folder opened: {folder}" or "Driver download failed: {error}".
std::string driver_result_text(const rt::Result<std::filesystem::path, std::string>& result);

}  // namespace nebu::app
