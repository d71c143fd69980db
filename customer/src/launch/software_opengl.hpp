#pragma once
// The software OpenGL library that the Windows build carries (Mesa's
// opengl32.dll with the llvmpipe rasteriser, one gzip member) and its writer.
//
// The library is written out only when the file on disk has another size:
// inflated through fixed buffers (32 KiB in, 8 KiB out) into
// "opengl32.dll.tmp", which is then renamed over "opengl32.dll"; the gzip
// header, the CRC-32 and the length in the trailer are checked on the way.
// The 37 MB result is never held in memory. A Linux build carries no library:
// the system's OpenGL is Mesa with its own software fallback, and the OpenGL
// attempt skips this step.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace nebu::app {

inline constexpr std::string_view kSoftwareOpenGlFileName = "opengl32.dll";
inline constexpr std::string_view kSoftwareOpenGlTempName = "opengl32.dll.tmp";
// Mesa 20.1.8's opengl32.dll, inflated.
inline constexpr std::uintmax_t kSoftwareOpenGlBytes = 37'774'848;

// A carried library: its gzip member and the size of the inflated file.
struct CarriedLibrary {
  std::span<const std::uint8_t> gzip;
  std::uintmax_t inflated_size = 0;
};

// The library this build carries, or nullopt when it carries none.
std::optional<CarriedLibrary> carried_software_opengl();

// The path of `folder`/opengl32.dll holding `lib`, or nullopt when it could
// not be provided (never says why). A file of exactly `lib.inflated_size`
// bytes is taken as it is. A damaged member or a failed write leaves the
// temporary file behind (the next call truncates it).
std::optional<std::filesystem::path> extract_software_opengl(const std::filesystem::path& folder,
                                                            const CarriedLibrary& lib);
// The same with the carried library; nullopt when the build carries none.
std::optional<std::filesystem::path> extract_software_opengl(const std::filesystem::path& folder);

}  // namespace nebu::app
