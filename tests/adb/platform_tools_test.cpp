// The platform-tools writer: small carried sets for the edge cases, and the
// real carried adb written out and run.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "adb/carried.hpp"
#include "config/temp_dir.hpp"
#include "platform/platform.hpp"
#include "support/child.hpp"

namespace nebu::customer {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const std::string kAdb = "ADB-PROGRAM";
const std::string kApi = "api-library";
const std::string kUsb = "usb";
const std::string kDescription = "Pkg.UserSrc=false\nPkg.Revision=37.0.1\n";
const CarriedFile kSet[] = {
    {"adb.exe", bytes_of(kAdb), true}, {"AdbWinApi.dll", bytes_of(kApi), false}, {"AdbWinUsbApi.dll", bytes_of(kUsb), false}};
const std::string kStamp = "37.0.1 (Pkg.UserSrc=false\nPkg.Revision=37.0.1)\n";

ino_t inode(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PlatformTools, AnEmptyFolderGetsEverythingThenNothingMore) {
  TempDir tmp;
  auto dir = tmp / "a" / "platform-tools";
  auto r = prepare_tools_from(dir, kSet, kDescription);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r.value().extracted);
  EXPECT_EQ(r.value().dir, dir);
  EXPECT_EQ(r.value().adb, dir / "adb.exe");
  EXPECT_EQ(read_file(dir / "adb.exe"), kAdb);
  EXPECT_EQ(read_file(dir / "AdbWinApi.dll"), kApi);
  EXPECT_EQ(read_file(dir / "AdbWinUsbApi.dll"), kUsb);
  EXPECT_EQ(read_file(dir / "version.txt"), kStamp);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"AdbWinApi.dll", "AdbWinUsbApi.dll", "adb.exe", "version.txt"}));
  EXPECT_EQ(::access((dir / "adb.exe").c_str(), X_OK), 0);

  auto before = fs::last_write_time(dir / "version.txt");
  auto again = prepare_tools_from(dir, kSet, kDescription);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again.value().extracted);
  EXPECT_EQ(fs::last_write_time(dir / "version.txt"), before);
}

TEST(PlatformTools, SizeDecidesAndReplacementGoesThroughTmp) {
  TempDir tmp;
  auto dir = tmp.path();
  ASSERT_TRUE(prepare_tools_from(dir, kSet, kDescription));
  // Same size, other content: kept as it is.
  write_file(dir / "adb.exe", "XXXXXXXXXXX");
  // Another size: replaced by a rename, so a hard link to the old file keeps
  // the old bytes (the file was not rewritten in place).
  write_file(dir / "AdbWinApi.dll", "old");
  fs::create_hard_link(dir / "AdbWinApi.dll", tmp / "old-link");
  write_file(dir / "AdbWinApi.tmp", "left over from an interrupted write");
  auto usb_inode = inode(dir / "AdbWinUsbApi.dll");

  auto r = prepare_tools_from(dir, kSet, kDescription);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r.value().extracted);
  EXPECT_EQ(read_file(dir / "adb.exe"), "XXXXXXXXXXX");
  EXPECT_EQ(read_file(dir / "AdbWinApi.dll"), kApi);
  EXPECT_EQ(read_file(tmp / "old-link"), "old");
  EXPECT_FALSE(fs::exists(dir / "AdbWinApi.tmp"));
  EXPECT_EQ(inode(dir / "AdbWinUsbApi.dll"), usb_inode);
}

TEST(PlatformTools, VersionStampRewrittenOnlyWhenItDiffers) {
  TempDir tmp;
  auto dir = tmp.path();
  ASSERT_TRUE(prepare_tools_from(dir, kSet, kDescription));
  write_file(dir / "version.txt", "stale\n");
  auto r = prepare_tools_from(dir, kSet, kDescription);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r.value().extracted);
  EXPECT_EQ(read_file(dir / "version.txt"), kStamp);

  // Not UTF-8: counts as empty, so it is rewritten.
  write_file(dir / "version.txt", "\xff\xfe");
  ASSERT_TRUE(prepare_tools_from(dir, kSet, kDescription));
  EXPECT_EQ(read_file(dir / "version.txt"), kStamp);
}

TEST(PlatformTools, AStampThatCannotBeWrittenIsNoFailure) {
  TempDir tmp;
  auto dir = tmp.path();
  ASSERT_TRUE(prepare_tools_from(dir, kSet, kDescription));
  write_file(dir / "version.txt", "stale\n");
  if (::geteuid() != 0) {
    // A read-only folder with correct files: nothing needs writing but the
    // stamp, whose write fails silently and leaves the stale one.
    ::chmod((dir / "version.txt").c_str(), 0444);
    ::chmod(dir.c_str(), 0555);
    auto r = prepare_tools_from(dir, kSet, kDescription);
    ::chmod(dir.c_str(), 0755);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r.value().extracted);
    EXPECT_EQ(read_file(dir / "version.txt"), "stale\n");
  }
  // Root writes through any mode: a stamp that is a folder cannot be written
  // by anyone.
  fs::remove(dir / "version.txt");
  fs::create_directory(dir / "version.txt");
  auto r = prepare_tools_from(dir, kSet, kDescription);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(fs::is_directory(dir / "version.txt"));
}

TEST(PlatformTools, Failures) {
  TempDir tmp;
  // The folder cannot be created: a file stands in its way.
  write_file(tmp / "file", "x");
  auto r = prepare_tools_from(tmp / "file" / "tools", kSet, kDescription);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (tmp / "file" / "tools").string() + ": Not a directory (os error 20)");

  // The temporary file cannot be created: the first error ends the run and
  // later files are not attempted.
  auto dir = tmp / "t";
  fs::create_directories(dir / "AdbWinApi.tmp" / "x");
  r = prepare_tools_from(dir, kSet, kDescription);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (dir / "AdbWinApi.tmp").string() + ": Is a directory (os error 21)");
  EXPECT_TRUE(fs::exists(dir / "adb.exe"));
  EXPECT_FALSE(fs::exists(dir / "AdbWinUsbApi.dll"));

  // The rename fails (the target is a folder with content): the error names
  // the target and the temporary file stays for the next call.
  auto dir2 = tmp / "r";
  fs::create_directories(dir2 / "adb.exe" / "busy");
  r = prepare_tools_from(dir2, kSet, kDescription);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with((dir2 / "adb.exe").string() + ": ")) << r.error();
  EXPECT_EQ(read_file(dir2 / "adb.tmp"), kAdb);
}

TEST(PlatformTools, RevisionRules) {
  struct Case {
    std::string description, want;
  };
  const Case cases[] = {
      {"Pkg.UserSrc=false\nPkg.Revision=37.0.1\n", "37.0.1"},
      {"Pkg.UserSrc=false\r\nPkg.Revision= 37.0.1 \r\n", "37.0.1"},
      {"Pkg.UserSrc=false\n", "unknown"},
      {"", "unknown"},
      {"Pkg.Revision=\nPkg.Revision=2\n", ""},
      {"Pkg.Revision\nPkg.Revision=3", "3"},
      {"pkg.revision=1\n", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(revision_of(c.description), c.want) << c.description;
  EXPECT_EQ(version_stamp("Pkg.Revision=1\n"), "1 (Pkg.Revision=1)\n");
  EXPECT_EQ(version_stamp("no revision"), "unknown (no revision)\n");
}

TEST(PlatformTools, WriteIfSizeDiffers) {
  TempDir tmp;
  auto p = tmp / "x.dll";
  auto r = write_if_size_differs(p, bytes_of("12345"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r.value());
  EXPECT_FALSE(write_if_size_differs(p, bytes_of("abcde")).value());
  EXPECT_EQ(read_file(p), "12345");
  EXPECT_TRUE(write_if_size_differs(p, bytes_of("")).value());
  EXPECT_EQ(read_file(p), "");
  EXPECT_FALSE(fs::exists(tmp / "x.tmp"));
}

TEST(PlatformTools, AProgramThatLostItsExecuteBitsGetsThemBack) {
  TempDir tmp;
  auto dir = tmp.path();
  ASSERT_TRUE(prepare_tools_from(dir, kSet, kDescription));
  ::chmod((dir / "adb.exe").c_str(), 0644);
  ::chmod((dir / "AdbWinApi.dll").c_str(), 0644);
  auto r = prepare_tools_from(dir, kSet, kDescription);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(::access((dir / "adb.exe").c_str(), X_OK), 0);
  EXPECT_EQ(read_file(dir / "adb.exe"), kAdb);
  // A library needs no execute bits and is left as it is.
  EXPECT_EQ(fs::status(dir / "AdbWinApi.dll").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

std::string carried_adb() {
  const auto bytes = carried::files().front().bytes;
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A doctor run beside a session, or two doctor runs, write one fresh tools
// folder at once: every call that succeeds must leave the whole carried adb,
// which its caller can run at once (Linux refuses to run a file that is still
// open for writing somewhere).
TEST(CarriedPlatformTools, ConcurrentWritersOfAFreshFolderLeaveAWholeAdb) {
  constexpr int kRounds = 12;
  constexpr int kThreads = 4;
  constexpr int kProcesses = 2;
  const std::string want = carried_adb();
  const std::string name(carried::adb_name());
  for (int round = 0; round < kRounds; ++round) {
    TempDir tmp;
    const auto dir = tmp / "platform-tools";
    // 0: success and a whole adb that runs; 1: a clear error; 2: success but
    // a broken adb; 3: success but adb does not run. Run at once, as the
    // session does after its call.
    auto one_call = [&]() -> int {
      auto r = prepare_platform_tools(dir);
      if (!r) return r.error().empty() ? 2 : 1;
      auto run = platform::run_child({r.value().adb, false, {"version"}, {}, true}, std::chrono::milliseconds(20),
                                     std::chrono::seconds(20));
      std::error_code ec;
      if (fs::file_size(r.value().adb, ec) != want.size() || ec) return 2;
      if (read_file(r.value().adb) != want) return 2;
      return run && run.value().exit_code == 0 ? 0 : 3;
    };
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) children.push_back(nebu::testing::start_child(one_call));
    std::atomic<int> go{0};
    std::atomic<int> failed{0};
    std::atomic<int> broken{0};
    std::atomic<int> not_running{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        go.fetch_add(1);
        while (go.load() < kThreads) std::this_thread::yield();
        int outcome = one_call();
        failed += outcome == 1;
        broken += outcome == 2;
        not_running += outcome == 3;
      });
    }
    for (auto& t : threads) t.join();
    for (pid_t pid : children) {
      const int code = nebu::testing::wait_child(pid);
      failed += code == 1;
      broken += code != 0 && code != 1 && code != 3;
      not_running += code == 3;
    }
    EXPECT_EQ(broken.load(), 0) << "round " << round << ": a call succeeded over a broken adb";
    EXPECT_EQ(not_running.load(), 0) << "round " << round << ": a call succeeded but its adb did not run";
    EXPECT_EQ(failed.load(), 0) << "round " << round << ": a call failed";
    ASSERT_EQ(read_file(dir / name), want) << "round " << round;
    EXPECT_FALSE(fs::exists(dir / (fs::path(name).replace_extension("tmp")))) << "round " << round;
    EXPECT_EQ(read_file(dir / "version.txt"), version_stamp(carried::description()));
    if (HasFailure()) break;
  }
}

TEST(CarriedPlatformTools, TheCarriedAdbIsWrittenAndRuns) {
  TempDir tmp;
  auto dir = tmp / "platform-tools";
  auto r = prepare_platform_tools(dir);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r.value().extracted);
  EXPECT_EQ(r.value().adb, dir / carried::adb_name());
  ASSERT_FALSE(carried::files().empty());
  EXPECT_EQ(fs::file_size(r.value().adb), carried::files().front().bytes.size());

  auto run = platform::run_child({r.value().adb, false, {"version"}, {}, true}, std::chrono::milliseconds(20),
                                 std::chrono::seconds(20));
  ASSERT_TRUE(run);
  EXPECT_EQ(run.value().exit_code, 0);
  EXPECT_NE(run.value().out.find("Android Debug Bridge"), std::string::npos) << run.value().out;
  // The carried description names the version that adb itself prints.
  EXPECT_NE(run.value().out.find("Version " + platform_tools_revision()), std::string::npos) << run.value().out;
  EXPECT_EQ(read_file(dir / "version.txt"), version_stamp(carried::description()));
  EXPECT_NE(platform_tools_revision(), "unknown");

  EXPECT_FALSE(prepare_platform_tools(dir).value().extracted);
}

}  // namespace
}  // namespace nebu::customer
