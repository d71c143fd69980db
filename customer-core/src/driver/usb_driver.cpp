/*
 * Fetches Google's USB driver package for the customer and finds present devices whose missing
 * driver could keep a phone from ADB. Both jobs build a PowerShell command, run it as a child
 * process and judge what comes back. The download goes from folder to instruction file to script,
 * and its exit code decides the result. The query's output is cut into instance ids, which a
 * separate check then searches for USB devices.
 */
#include "driver/usb_driver.hpp"

#include <fmt/format.h>

#include "config/utf8.hpp"
#include "logging/utf8.hpp"
#include "platform/platform.hpp"

namespace nebu::customer {

const std::string_view kReadMeText = R"txt(NebuBridge - USB driver install (2 minutes)
===========================================

1. Phone ko USB data-cable se PC se jodo aur unlock rakho.
   Settings > About phone > Build number 7 baar tap > Developer options >
   USB debugging ON. Phone pe "Allow USB debugging" -> Always allow.

2. Win + X dabao -> Device Manager kholo.
   "Other devices" ya "Portable Devices" me phone pe PEELA warning icon hoga
   (naam: Android, MTP, ya nebu ...).

3. Us entry pe right-click -> "Update driver".

4. "Browse my computer for drivers" -> "Let me pick from a list of
   available drivers on my computer" -> "Show All Devices" -> Next ->
   "Have Disk..." -> Browse -> isi folder me android_winusb.inf chuno ->
   Open -> OK.

5. List me "Android ADB Interface" chuno -> Next -> warning aaye to Yes.
   Phone nikaal ke wapas lagao. App me Start dabao.

Agar phone list me hi nahi dikh raha:
  - Cable badlo (charge-only cable nahi chalegi), rear USB port use karo.
  - Windows Update > Advanced options > Optional updates > Driver updates
    me phone/Google ka driver aaye to install kar do.

Ye folder delete kar sakte ho jab phone connect ho jaye.
)txt";

// ExpandProperty prints bare ids without a table header, so parse_problem_devices can take each
// non-blank line as an id.
const std::string_view kProblemDeviceQuery =
    "Get-PnpDevice -PresentOnly -ErrorAction SilentlyContinue | Where-Object { $_.Status -eq 'Error' } | "
    "Select-Object -First 8 -ExpandProperty InstanceId";

namespace {

// With -NonInteractive a prompt fails instead of waiting for an answer, which matters because the
// callers set no time limit. -NoProfile keeps the user's profile script from changing the run or
// adding output.
platform::ChildSpec powershell(std::string command, bool no_window) {
  return {"powershell", true, {"-NoProfile", "-NonInteractive", "-Command", std::move(command)}, {}, no_window};
}

// PowerShell runs as long as it takes; the poll only decides how soon its end
// is noticed.
constexpr std::chrono::milliseconds kPowerShellPoll{20};

std::string trimmed(std::string_view s) { return std::string(config::utf8::trim(s)); }

}  // namespace

std::string usb_driver_url() { return fmt::format("https://{}{}", kUsbDriverHost, kUsbDriverPath); }

std::string download_script(const std::filesystem::path& folder) {
  std::string quoted;
  // A quote in the path would end the script's '...' literal early, so D:\it's becomes D:\it''s,
  // which PowerShell reads back as one quote.
  for (char c : folder.string()) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  // 'Stop' ends the script at the first cmdlet error, so a failed download is neither unpacked nor
  // shown, and the exit code is not 0. -Force lets a repeated run overwrite the files of an
  // earlier one.
  return fmt::format(
      "$ErrorActionPreference='Stop'; $d='{}'; Invoke-WebRequest -UseBasicParsing -Uri '{}' -OutFile "
      "\"$d\\usb_driver.zip\"; Expand-Archive -Path \"$d\\usb_driver.zip\" -DestinationPath $d -Force; "
      "Start-Process explorer.exe $d",
      quoted, usb_driver_url());
}

rt::Result<std::filesystem::path, std::string> download_usb_driver(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return rt::Err(fmt::format("cannot create {}: {}", folder.string(), platform::error_text(ec)));
  // The instruction file is optional: when it cannot be opened or written, the driver download
  // still goes ahead.
  if (auto f = platform::File::open(folder / kReadMeName, platform::File::Mode::Truncate)) {
    (void)f.value().write_all(kReadMeText);
  }
  // With a console window: the customer sees the download progress.
  auto run = platform::run_child(powershell(download_script(folder), false), kPowerShellPoll, std::nullopt);
  if (!run) {
    if (run.error().kind == platform::ChildFailure::Kind::Start)
      return rt::Err(fmt::format("cannot run PowerShell: {}", platform::error_text(run.error().error)));
    return rt::Err(fmt::format("PowerShell: {}", platform::error_text(run.error().error)));
  }
  // Text on standard error alone is no failure; it is used only when the exit code is not 0.
  if (run.value().exit_code == 0) return folder;
  std::string err = trimmed(logging::utf8_lossy(run.value().err));
  if (err.empty()) return rt::Err(std::string("driver download failed"));
  return rt::Err(std::move(err));
}

std::vector<std::string> problem_devices() {
  // The exit code is not consulted: whatever the query printed is parsed.
  auto run = platform::run_child(powershell(std::string(kProblemDeviceQuery), true), kPowerShellPoll, std::nullopt);
  if (!run) return {};
  return parse_problem_devices(logging::utf8_lossy(run.value().out));
}

std::vector<std::string> parse_problem_devices(std::string_view output) {
  std::vector<std::string> ids;
  while (!output.empty()) {
    auto lf = output.find('\n');
    auto line = output.substr(0, lf);
    // The last line needs no line feed: without one, the rest becomes the line and the loop ends.
    // "A\n\nB" gives A and B.
    output = lf == std::string_view::npos ? std::string_view() : output.substr(lf + 1);
    auto id = config::utf8::trim(line);
    if (!id.empty()) ids.emplace_back(id);
  }
  return ids;
}

bool usb_driver_missing(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    // Works on a copy and changes ASCII letters only, so "usb\vid_1234" matches while the caller's
    // id keeps its case. An empty list answers false.
    std::string up = id;
    for (auto& c : up)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (up.find("USB\\VID_") != std::string::npos) return true;
  }
  return false;
}

}  // namespace nebu::customer
