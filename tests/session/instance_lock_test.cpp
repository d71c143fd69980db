// The single-instance lock across real processes.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "config/temp_dir.hpp"
#include "platform/platform.hpp"
#include "session/instance_lock.hpp"

namespace nebu::customer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

// What the helper process answered, waiting until it has.
std::string wait_result(const fs::path& file) {
  // Waits up to 5 s (500 times 10 ms). The helper writes a ".part" file and renames it, so once
  // the name exists the answer is complete.
  for (int i = 0; i < 500 && !fs::exists(file); ++i) std::this_thread::sleep_for(10ms);
  return fs::exists(file) ? read_file(file) : "<no answer>";
}

platform::ProcessWatch start_holder(const fs::path& dir, const fs::path& result, bool hold) {
  std::vector<std::string> args = {dir.string(), result.string()};
  // With "hold" a helper that got the lock pauses until it is killed; without it, it exits after
  // answering and the lock goes too.
  if (hold) args.push_back("hold");
  auto pid = platform::spawn_detached(NEBU_LOCK_HOLDER, args);
  // Throws because the ASSERT macros work only in functions that return void.
  if (!pid) throw std::runtime_error("cannot start the lock holder: " + platform::error_text(pid.error()));
  auto w = platform::ProcessWatch::open(pid.value());
  if (!w) throw std::runtime_error("cannot watch the lock holder");
  return std::move(w.value());
}

TEST(InstanceLock, OneInstanceAtATimeAndACrashFreesTheLock) {
  testing::TempDir tmp;
  const fs::path dir = tmp / "config" / "NebuBridge";

  auto first = start_holder(dir, tmp / "r1", true);
  // Must come before the attempt below, or this process could take the lock ahead of the helper.
  ASSERT_EQ(wait_result(tmp / "r1"), "Acquired");
  EXPECT_TRUE(std::holds_alternative<instance_lock::AlreadyRunning>(acquire_instance_lock(dir)));

  // Killed as from the task manager: the file stays, the lock goes with it.
  ASSERT_FALSE(first.kill(1));
  // The lock is freed when the process ends, not when the signal is sent, so the end is awaited
  // first.
  ASSERT_TRUE(first.wait_exit(10s).value());
  EXPECT_TRUE(fs::exists(dir / "instance.lock"));
  // Kept in a variable: this process must still hold the lock when the second helper tries.
  auto mine = acquire_instance_lock(dir);
  ASSERT_TRUE(std::holds_alternative<instance_lock::Acquired>(mine));

  auto second = start_holder(dir, tmp / "r2", false);
  EXPECT_EQ(wait_result(tmp / "r2"), "AlreadyRunning");
  EXPECT_TRUE(second.wait_exit(10s).value());
}

TEST(InstanceLock, ChildProcessesDoNotInheritTheLock) {
  testing::TempDir tmp;
  // Outside the block, so that the child is still watched and running after the lock has been
  // released.
  std::optional<platform::ProcessWatch> child;
  {
    auto lock = acquire_instance_lock(tmp.path());
    ASSERT_TRUE(std::holds_alternative<instance_lock::Acquired>(lock));
    // A server the program leaves behind (adb's) must not hold the lock on.
    auto pid = platform::spawn_detached("/bin/sleep", {"30"});
    ASSERT_TRUE(pid);
    child.emplace(std::move(platform::ProcessWatch::open(pid.value()).value()));
  }
  // Would not be Acquired if the sleeping child had kept the lock. The new lock is dropped again
  // at the end of the statement.
  EXPECT_TRUE(std::holds_alternative<instance_lock::Acquired>(acquire_instance_lock(tmp.path())));
  (void)child->kill(1);
}

TEST(InstanceLock, ContentIsNeverTouched) {
  testing::TempDir tmp;
  write_file(tmp / "instance.lock", "someone's notes\n");
  {
    auto lock = acquire_instance_lock(tmp.path());
    ASSERT_TRUE(std::holds_alternative<instance_lock::Acquired>(lock));
    EXPECT_EQ(read_file(tmp / "instance.lock"), "someone's notes\n");
  }
  EXPECT_EQ(read_file(tmp / "instance.lock"), "someone's notes\n");

  testing::TempDir fresh;
  auto lock = acquire_instance_lock(fresh / "new" / "dir");
  ASSERT_TRUE(std::holds_alternative<instance_lock::Acquired>(lock));
  // Both missing folder levels were made, and a new lock file stays empty.
  EXPECT_EQ(fs::file_size(fresh / "new" / "dir" / "instance.lock"), 0u);
}

TEST(InstanceLock, AFolderThatCannotBeMadeIsUnavailable) {
  testing::TempDir tmp;
  write_file(tmp / "file", "x");
  // The parent is a regular file, so no folder can be made below it.
  auto lock = acquire_instance_lock(tmp / "file" / "NebuBridge");
  ASSERT_TRUE(std::holds_alternative<instance_lock::Unavailable>(lock));
  EXPECT_EQ(std::get<instance_lock::Unavailable>(lock).error, std::errc::not_a_directory);

  // Root is not bound by the permission bits, so the read-only folder would not stop it.
  if (::geteuid() != 0) {
    ::chmod(tmp.path().c_str(), 0555);
    // The result is kept and checked only after the rights are restored, so the folder can be
    // cleaned up even if the check fails.
    auto ro = acquire_instance_lock(tmp / "ro");
    ::chmod(tmp.path().c_str(), 0755);
    EXPECT_TRUE(std::holds_alternative<instance_lock::Unavailable>(ro));
  }
  // The lock file itself cannot be opened: a folder of that name.
  fs::create_directories(tmp / "d" / "instance.lock");
  // Here the folder exists, so the failure comes from the step after making it.
  EXPECT_TRUE(std::holds_alternative<instance_lock::Unavailable>(acquire_instance_lock(tmp / "d")));
}

}  // namespace
}  // namespace nebu::customer
