#pragma once
// The platform-tools that this build carries (assets/platform-tools.cmake
// embeds them), and the writer's core that takes any such set: the carried
// one in the program, small ones in tests.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "adb/platform_tools.hpp"
#include "rt/result.hpp"

namespace nebu::customer {

struct CarriedFile {
  std::string_view name;  // the name on disk
  std::span<const std::uint8_t> bytes;
  bool executable = false;  // written with execute bits (the Linux adb)
};

namespace carried {
// In the order they are written; the first is the adb program.
std::span<const CarriedFile> files();
// The adb program's name on disk: "adb.exe" on Windows, "adb" here.
std::string_view adb_name();
// The package description text ("Pkg.UserSrc=false\nPkg.Revision=...\n").
std::string_view description();
}  // namespace carried

// `prepare_platform_tools` over `files` and `description`; the adb program is
// `files`' first entry.
rt::Result<PlatformTools, std::string> prepare_tools_from(const std::filesystem::path& dir,
                                                          std::span<const CarriedFile> files,
                                                          std::string_view description);

// The revision of a package description text, "unknown" without one.
std::string revision_of(std::string_view description);

// "version.txt"'s content for a description text.
std::string version_stamp(std::string_view description);

}  // namespace nebu::customer
