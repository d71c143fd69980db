#pragma once
// Writes the carried platform-tools into the tools folder.
//
// (Interface fixed first so that the session and the doctor report can be
// built against it; the writer lives in platform_tools.cpp.)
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
// file already has that size. Answers whether it wrote.
rt::Result<bool, std::string> write_if_size_differs(const std::filesystem::path& path,
                                                    std::span<const std::uint8_t> bytes);

// The revision in the carried package description, "unknown" without one.
std::string platform_tools_revision();

}  // namespace nebu::customer
