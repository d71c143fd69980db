#pragma once
// Writes the carried platform-tools into the tools folder.
//
// The program carries the platform-tools that it runs as its local ADB server
// (assets/platform-tools.cmake embeds them; adb/carried.hpp lists them). Each
// file is written when the copy on disk is missing or has another size,
// through a temporary sibling ("adb.tmp") and a rename; "version.txt" beside
// them holds the revision and the package description.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "rt/result.hpp"

namespace nebu::customer {

struct PlatformTools {
  std::filesystem::path dir;
  std::filesystem::path adb;  // the carried adb program inside `dir`
  bool extracted = false;     // whether some file was written
};

// Blocks (file-system work): the session runs it on the blocking pool.
rt::Result<PlatformTools, std::string> prepare_platform_tools(const std::filesystem::path& dir);

// Writes `bytes` to `path` through its ".tmp" sibling and a rename unless the
// file already has that size (and, when `executable`, its execute bits: the
// Linux adb). Concurrent writers of one path take turns and never leave a
// partial file. Answers whether it wrote.
rt::Result<bool, std::string> write_if_size_differs(const std::filesystem::path& path,
                                                    std::span<const std::uint8_t> bytes, bool executable = false);

// The revision in the carried package description, "unknown" without one.
std::string platform_tools_revision();

}  // namespace nebu::customer
