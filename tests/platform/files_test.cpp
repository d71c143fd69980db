// Files, the lock file and the environment helpers.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/temp_dir.hpp"
#include "platform/platform.hpp"

namespace nebu::platform {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::string read_all(File& f) {
  std::string out;
  char buf[7];  // small on purpose: several reads
  for (;;) {
    auto n = f.read_some(buf);
    EXPECT_TRUE(n);
    if (!n || n.value() == 0) return out;
    out.append(buf, n.value());
  }
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(File, TruncateAppendAndRead) {
  TempDir dir;
  auto p = dir / "f.txt";
  {
    auto f = File::open(p, File::Mode::Truncate);
    ASSERT_TRUE(f);
    EXPECT_FALSE(f.value().write_all("hello world"));
    EXPECT_FALSE(f.value().flush_to_disk());
    EXPECT_FALSE(f.value().close());
  }
  {
    auto f = File::open(p, File::Mode::Append);
    ASSERT_TRUE(f);
    EXPECT_FALSE(f.value().write_all(", again"));
  }
  {
    auto f = File::open(p, File::Mode::Read);
    ASSERT_TRUE(f);
    EXPECT_EQ(read_all(f.value()), "hello world, again");
  }
  {
    auto f = File::open(p, File::Mode::Truncate);
    ASSERT_TRUE(f);
    EXPECT_FALSE(f.value().write_all("x"));
  }
  EXPECT_EQ(read_file(p), "x");

  auto missing = File::open(dir / "missing", File::Mode::Read);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(File, AccessOfCreatedFiles) {
  TempDir dir;
  ASSERT_TRUE(File::open(dir / "secret", File::Mode::Truncate, File::Access::Private));
  EXPECT_EQ(mode_of(dir / "secret"), 0600u);

  ASSERT_TRUE(File::open(dir / "tool", File::Mode::Truncate, File::Access::Executable));
  EXPECT_EQ(mode_of(dir / "tool") & 0100, 0100u);

  // A file that already exists without execute bits gets them where it can
  // be read.
  write_file(dir / "old", "x");
  ::chmod((dir / "old").c_str(), 0640);
  ASSERT_TRUE(File::open(dir / "old", File::Mode::Truncate, File::Access::Executable));
  EXPECT_EQ(mode_of(dir / "old"), 0750u);
}

TEST(LockFile, ExclusiveWithoutWaitingAndContentKept) {
  TempDir dir;
  auto p = dir / "instance.lock";
  write_file(p, "keep me");
  {
    auto first = lock_file(p);
    ASSERT_TRUE(first) << error_text(first.error().error);
    // A second open of the file is a second holder, even in this process.
    auto second = lock_file(p);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().held_elsewhere);
    EXPECT_EQ(second.error().error, std::errc::operation_would_block);

    LockedFile moved = std::move(first.value());
    EXPECT_FALSE(lock_file(p));
  }
  EXPECT_TRUE(lock_file(p));
  EXPECT_EQ(read_file(p), "keep me");

  auto bad = lock_file(dir / "no" / "such" / "folder");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().held_elsewhere);
  EXPECT_EQ(bad.error().error, std::errc::no_such_file_or_directory);
}

TEST(Environment, ReadAnewEveryTime) {
  set_env("NEBU_TEST_VAR", std::nullopt);
  EXPECT_EQ(get_env("NEBU_TEST_VAR"), std::nullopt);
  set_env("NEBU_TEST_VAR", std::string(""));
  EXPECT_EQ(get_env("NEBU_TEST_VAR"), std::string(""));
  set_env("NEBU_TEST_VAR", std::string("v"));
  EXPECT_EQ(get_env("NEBU_TEST_VAR"), std::string("v"));
  set_env("NEBU_TEST_VAR", std::nullopt);

  EXPECT_FALSE(temp_dir().empty());
  EXPECT_EQ(current_pid(), static_cast<std::uint32_t>(::getpid()));
  auto exe = current_exe();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->filename(), "test_platform");
  EXPECT_EQ(path_list_separator(), ':');
}

}  // namespace
}  // namespace nebu::platform
