#include "launch/software_opengl.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "platform/platform.hpp"

namespace nebu::app {

namespace {

constexpr std::size_t kInChunk = 32 * 1024;
constexpr std::size_t kOutChunk = 8 * 1024;

struct Inflater {
  z_stream z{};
  bool ready = false;
  Inflater() { ready = inflateInit2(&z, 16 + MAX_WBITS) == Z_OK; }  // gzip wrapper only
  ~Inflater() {
    if (ready) inflateEnd(&z);
  }
};

// Inflates `gzip` into `out`; false on a damaged member (header, data, CRC-32
// or length), a truncated one, or a failed write.
bool inflate_into(std::span<const std::uint8_t> gzip, platform::File& out) {
  Inflater inf;
  if (!inf.ready) return false;
  std::array<unsigned char, kOutChunk> buf;
  std::size_t offset = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (inf.z.avail_in == 0) {
      if (offset == gzip.size()) return false;  // ended before the trailer
      const std::size_t n = std::min(kInChunk, gzip.size() - offset);
      inf.z.next_in = const_cast<Bytef*>(gzip.data() + offset);
      inf.z.avail_in = static_cast<uInt>(n);
      offset += n;
    }
    inf.z.next_out = buf.data();
    inf.z.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&inf.z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) return false;  // Z_BUF_ERROR cannot happen with room and input
    const std::size_t produced = buf.size() - inf.z.avail_out;
    // Every chunk completely; an interrupted write is repeated, one that
    // takes nothing is an error.
    if (produced > 0 && out.write_all({reinterpret_cast<const char*>(buf.data()), produced})) return false;
  }
  return true;
}

}  // namespace

std::optional<CarriedLibrary> carried_software_opengl() {
  // No build for this system carries the library yet (Linux uses its own
  // Mesa); a Windows build links the member in here.
  return std::nullopt;
}

std::optional<std::filesystem::path> extract_software_opengl(const std::filesystem::path& folder,
                                                            const CarriedLibrary& lib) {
  namespace fs = std::filesystem;
  const fs::path path = folder / kSoftwareOpenGlFileName;
  std::error_code ec;
  if (auto size = fs::file_size(path, ec); !ec && size == lib.inflated_size) return path;

  fs::create_directories(folder, ec);
  if (ec) return std::nullopt;

  const fs::path tmp = folder / kSoftwareOpenGlTempName;
  auto out = platform::File::open(tmp, platform::File::Mode::Truncate);
  if (!out) return std::nullopt;
  if (!inflate_into(lib.gzip, out.value())) return std::nullopt;  // the file closes with `out`
  if (out.value().close()) return std::nullopt;

  fs::rename(tmp, path, ec);
  if (ec) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> extract_software_opengl(const std::filesystem::path& folder) {
  auto lib = carried_software_opengl();
  if (!lib) return std::nullopt;
  return extract_software_opengl(folder, *lib);
}

}  // namespace nebu::app
