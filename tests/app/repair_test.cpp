/*
 * Checks the decisions behind the repair row that need no process: what a click on Fix answers,
 * where the driver folder lies, and how a worker's outcome is worded.
 */
#include "app/panels/repair_model.hpp"

#include <gtest/gtest.h>

namespace nebu::app {
namespace {

// The tools folder is empty until a session has set it. Without it the click gives a notice but no
// path; with it, the path is that folder joined with the program name.
TEST(RepairRow, FixNowNeedsTheToolsOfAStartedSession) {
  customer::SessionStatus s;
  auto click = fix_now_click(s, "adb");
  EXPECT_EQ(click.notice, "Press Start once, then Fix");
  EXPECT_FALSE(click.adb);  // no worker before the first Start

  s.tools_dir = "/home/u/.local/share/NebuBridge/platform-tools";
  click = fix_now_click(s, "adb");
  EXPECT_EQ(click.notice, "Repairing ADB\u2026");
  EXPECT_EQ(click.adb, std::filesystem::path("/home/u/.local/share/NebuBridge/platform-tools/adb"));
}

// The last folder name is replaced by usb-driver. A trailing slash must not count as a name of its
// own, or the result would land inside the logs folder.
TEST(RepairRow, DriverFolderBesideTheLogFolder) {
  struct Case {
    const char* logs;
    const char* folder;
  } cases[] = {
      {"/home/u/.config/NebuBridge/logs", "/home/u/.config/NebuBridge/usb-driver"},
      {"/home/u/.config/NebuBridge/logs/", "/home/u/.config/NebuBridge/usb-driver"},
      {"NebuBridge/logs", "NebuBridge/usb-driver"},
      {"logs", "usb-driver"},  // a bare relative folder: beside it in the working folder
      {"", "usb-driver"},
      {"/", "/usb-driver"},
  };
  for (const auto& c : cases) EXPECT_EQ(usb_driver_dir(c.logs), std::filesystem::path(c.folder)) << c.logs;
}

// The driver hint is appended to the ADB message, never put in its place.
TEST(RepairRow, WorkerResultTexts) {
  EXPECT_EQ(fix_result_text("ADB restarted on 127.0.0.1:5037", false), "ADB restarted on 127.0.0.1:5037");
  EXPECT_EQ(fix_result_text("ADB restarted on 127.0.0.1:5037", true),
            "ADB restarted on 127.0.0.1:5037 \u00b7 USB driver missing: click Get USB driver");
  using R = rt::Result<std::filesystem::path, std::string>;
  EXPECT_EQ(driver_result_text(R(std::filesystem::path("/c/NebuBridge/usb-driver"))),
            "Driver folder opened: /c/NebuBridge/usb-driver");
  EXPECT_EQ(driver_result_text(R(rt::Err(std::string("cannot run PowerShell: No such file or directory")))),
            "Driver download failed: cannot run PowerShell: No such file or directory");
}

}  // namespace
}  // namespace nebu::app
