#pragma once
// The USB driver helper. A phone that Windows lists without a working driver
// needs Google's USB driver before ADB can reach it: `download_usb_driver`
// fetches and unpacks the package next to an instruction file and opens the
// folder, and `problem_devices` asks Windows which present devices are in an
// error state, which tells the Fix action that a driver is missing.
//
// Both run Windows PowerShell ("powershell", found on PATH) as a child and
// wait for it without a time limit. Where there is no PowerShell (Linux) the
// download reports "cannot run PowerShell: {}" and the query lists nothing.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "rt/result.hpp"

namespace nebu::customer {

// The host of Google's download server for the Android SDK repository.
inline constexpr std::string_view kUsbDriverHost = "dl.google.com";
// Google USB driver package, revision 13.
inline constexpr std::string_view kUsbDriverPath = "/android/repository/usb_driver_r13-windows.zip";

inline constexpr std::string_view kReadMeName = "READ-ME-FIRST.txt";
// The instruction file, written byte for byte.
extern const std::string_view kReadMeText;

// "https://" + host + path.
std::string usb_driver_url();

// The one-line PowerShell script that downloads and unpacks into `folder` and
// opens it in Explorer; single quotes in the folder text are doubled.
std::string download_script(const std::filesystem::path& folder);

// The query that prints the instance ids of at most 8 present devices in an
// error state, one per line.
extern const std::string_view kProblemDeviceQuery;

// Creates `folder`, writes the instruction file, runs the download script and
// answers the folder; the error is PowerShell's standard error (trimmed), or
// "driver download failed" when it wrote none.
rt::Result<std::filesystem::path, std::string> download_usb_driver(const std::filesystem::path& folder);

// The instance ids that PowerShell reports; empty when it cannot run.
std::vector<std::string> problem_devices();

// The query's output as ids: lines trimmed, empty ones dropped.
std::vector<std::string> parse_problem_devices(std::string_view output);

// True when some id, upper-cased, contains "USB\VID_".
bool usb_driver_missing(const std::vector<std::string>& ids);

}  // namespace nebu::customer
