// Files, the lock file and the environment helpers.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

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

  // A reused file that is to hold a secret loses every right of others,
  // whichever way it is opened for writing.
  write_file(dir / "left.tmp", "x");
  ::chmod((dir / "left.tmp").c_str(), 0666);
  ASSERT_TRUE(File::open_exclusive(dir / "left.tmp", File::Access::Private));
  EXPECT_EQ(mode_of(dir / "left.tmp"), 0600u);
  ::chmod((dir / "left.tmp").c_str(), 0644);
  ASSERT_TRUE(File::open(dir / "left.tmp", File::Mode::Truncate, File::Access::Private));
  EXPECT_EQ(mode_of(dir / "left.tmp"), 0600u);
}

// Two writers of one file take turns. The second waits for the first without
// touching its content, and once the first has renamed the file away and
// closed it, the second starts over on the file that now bears the name.
TEST(File, ExclusiveWritersTakeTurnsAndTheRenamedFileIsKept) {
  TempDir dir;
  auto p = dir / "config.tmp";
  write_file(p, "stale bytes of an earlier failed write");
  auto first = File::open_exclusive(p, File::Access::Private);
  ASSERT_TRUE(first) << error_text(first.error());
  EXPECT_EQ(read_file(p), "") << "the holder starts on an empty file";
  auto n = first.value().write_some("first");
  ASSERT_TRUE(n);
  EXPECT_EQ(n.value(), 5u);

  std::atomic<bool> second_opened{false};
  std::error_code second_error;
  std::thread second([&] {
    auto f = File::open_exclusive(p, File::Access::Private);
    if (!f) {
      second_error = f.error();
      return;
    }
    second_opened = true;
    second_error = f.value().write_all("second");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(second_opened) << "the second writer did not wait";
  EXPECT_EQ(read_file(p), "first");

  std::filesystem::rename(p, dir / "config.json");
  // Meanwhile a new file bears the name (a third writer's): the waiting one
  // must move on to it instead of emptying the renamed one.
  write_file(p, "third");
  EXPECT_FALSE(first.value().close());
  second.join();
  EXPECT_FALSE(second_error) << error_text(second_error);
  EXPECT_EQ(read_file(dir / "config.json"), "first");
  EXPECT_EQ(read_file(p), "second");

  ASSERT_TRUE(File::open_exclusive(dir / "new.tmp", File::Access::Private));
  EXPECT_EQ(mode_of(dir / "new.tmp"), 0600u);

  auto bad = File::open_exclusive(dir / "no" / "such" / "folder");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(is_not_found(bad.error()));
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
