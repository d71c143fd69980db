// The software OpenGL writer with small gzip members made here: a fresh
// write, the size rule, and every way a member can be damaged.
#include "launch/software_opengl.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "config/temp_dir.hpp"

namespace nebu::app {
namespace {

using nebu::testing::read_file;
using nebu::testing::TempDir;
using nebu::testing::write_file;
namespace fs = std::filesystem;

// A gzip member (RFC 1952) of `data`.
std::vector<std::uint8_t> gzip(const std::string& data) {
  // Zeroing the struct leaves zalloc, zfree and opaque null, which tells zlib to use its own
  // allocator.
  z_stream z{};
  // Adding 16 to the window bits asks zlib for a gzip header and trailer in place of its own zlib
  // wrapper.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the worst-case size, so one deflate call with Z_FINISH can reach
  // Z_STREAM_END without a loop.
  std::vector<std::uint8_t> out(deflateBound(&z, data.size()) + 64);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // The trailer must be the last eight bytes, because the damage cases below count back from the
  // end.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// 200 KiB: half random (so the member is larger than one 32 KiB input
// chunk), half repeated text (so one input chunk yields many 8 KiB outputs).
std::string sample() {
  // The fixed seed gives the same bytes, and so the same member, on each run.
  std::mt19937 rng(7);
  std::string s;
  for (int i = 0; i < 100 * 1024; ++i) s.push_back(static_cast<char>(rng()));
  while (s.size() < 200 * 1024) s += "opengl32.dll ";
  // The text is added 13 bytes at a time, so the result ends just past the limit: 102400 + 7877 *
  // 13 = 204801 bytes. Tests take the length from data.size() for that reason.
  return s;
}

// Members are initialised in declaration order, so data must stay above gz, which is compressed
// from it. lib() pairs the compressed bytes with the uncompressed size.
struct Member {
  std::string data = sample();
  std::vector<std::uint8_t> gz = gzip(data);
  CarriedLibrary lib() const { return {gz, data.size()}; }
};

TEST(SoftwareOpenGl, WritesIntoNewFoldersThroughTheTemporaryName) {
  Member m;
  ASSERT_GT(m.gz.size(), 32u * 1024);
  TempDir t;
  const fs::path folder = t / "NebuBridge" / "mesa";
  auto p = extract_software_opengl(folder, m.lib());
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, folder / "opengl32.dll");
  EXPECT_EQ(read_file(*p), m.data);
  EXPECT_FALSE(fs::exists(folder / "opengl32.dll.tmp"));
}

TEST(SoftwareOpenGl, AFileOfTheRightSizeIsKeptAnyOtherReplaced) {
  Member m;
  TempDir t;
  // Equal length with different content shows that the size alone decides whether the file is
  // kept.
  const std::string same_size(m.data.size(), 'z');
  write_file(t / "opengl32.dll", same_size);
  ASSERT_TRUE(extract_software_opengl(t.path(), m.lib()));
  EXPECT_EQ(read_file(t / "opengl32.dll"), same_size);  // content not compared

  write_file(t / "opengl32.dll", "short");
  ASSERT_TRUE(extract_software_opengl(t.path(), m.lib()));
  EXPECT_EQ(read_file(t / "opengl32.dll"), m.data);
}

TEST(SoftwareOpenGl, ADamagedMemberWritesNothingUnderTheRealName) {
  Member m;
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
  };
  // A gzip trailer is four CRC-32 bytes followed by four length bytes, so size - 8 hits the first
  // and size - 4 the second. Cutting six bytes leaves only half of the CRC.
  const std::vector<Case> cases = {
      {"header magic", [](auto& g) { g[0] = 0x1e; }},
      {"CRC-32 in the trailer", [](auto& g) { g[g.size() - 8] ^= 0x01; }},
      {"length in the trailer", [](auto& g) { g[g.size() - 4] ^= 0x01; }},
      {"deflate data", [](auto& g) { std::fill(g.begin() + 20, g.begin() + 60, 0xff); }},
      {"cut before the trailer", [](auto& g) { g.resize(g.size() - 6); }},
      {"cut in the middle", [](auto& g) { g.resize(g.size() / 2); }},
      {"empty", [](auto& g) { g.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    // Each case damages its own copy, so the damage does not add up.
    auto gz = m.gz;
    c.damage(gz);
    EXPECT_FALSE(extract_software_opengl(t.path(), CarriedLibrary{gz, m.data.size()}));
    EXPECT_FALSE(fs::exists(t / "opengl32.dll"));
    // The temporary file is left for the next call to truncate.
    EXPECT_TRUE(fs::exists(t / "opengl32.dll.tmp"));
    // A good member must then succeed in the same folder, with the leftover temporary file still
    // there.
    ASSERT_TRUE(extract_software_opengl(t.path(), m.lib()));
    EXPECT_EQ(read_file(t / "opengl32.dll"), m.data);
  }
}

TEST(SoftwareOpenGl, AFolderThatCannotBeMadeGivesNothing) {
  Member m;
  TempDir t;
  // A plain file as the parent makes folder creation fail whatever rights the test runs with.
  write_file(t / "blocker", "a file where the folder should be");
  EXPECT_FALSE(extract_software_opengl(t / "blocker" / "mesa", m.lib()));
}

TEST(SoftwareOpenGl, ThisBuildCarriesNoLibrary) {
  EXPECT_FALSE(carried_software_opengl());
  TempDir t;
  // Without a library argument the call uses what the build carries. With nothing carried it must
  // not even create a temporary file.
  EXPECT_FALSE(extract_software_opengl(t.path()));
  EXPECT_TRUE(fs::is_empty(t.path()));
}

}  // namespace
}  // namespace nebu::app
