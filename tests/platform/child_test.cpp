// Child processes and the process watch, with real programs of this system.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "config/temp_dir.hpp"
#include "platform/platform.hpp"

namespace nebu::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPoll = 20ms;

// ASSERT macros cannot be used in a function that returns a value, so a failed run is recorded and
// an empty output returned, and the caller's own checks go on without touching a missing value.
// The default limit keeps a hung child from blocking the tests; nullopt means no limit.
ChildOutput run_ok(ChildSpec spec, std::optional<std::chrono::milliseconds> limit = 10s) {
  auto r = run_child(spec, kPoll, limit);
  if (!r) ADD_FAILURE() << "run failed: " << static_cast<int>(r.error().kind) << " " << error_text(r.error().error);
  return r ? r.value() : ChildOutput{};
}

ChildSpec sh(std::string script) { return {"/bin/sh", false, {"-c", std::move(script)}, {}, false}; }

TEST(RunChild, ArgumentsReachTheChildVerbatimWithoutAShell) {
  // printf reuses its format for each further argument, so "[%s]" puts brackets round all five and
  // the empty one shows as "[]". A shell would have expanded $HOME and run the echo.
  auto out = run_ok({"/usr/bin/printf", false, {"[%s]", "a b", "$HOME", "x;echo no", "'q\"", ""}, {}, false});
  EXPECT_EQ(out.out, "[a b][$HOME][x;echo no]['q\"][]");
  EXPECT_EQ(out.exit_code, 0);
}

TEST(RunChild, StdoutStderrAndExitCodeApart) {
  auto out = run_ok(sh("printf out; printf err >&2; exit 3"));
  EXPECT_EQ(out.out, "out");
  EXPECT_EQ(out.err, "err");
  EXPECT_EQ(out.exit_code, 3);
}

TEST(RunChild, ASignalLeavesNoExitCode) {
  // The shell kills itself, since $$ is its own pid. The exit code is then absent, not a made-up
  // number such as 128 + 9.
  auto out = run_ok(sh("kill -9 $$"));
  EXPECT_FALSE(out.exit_code.has_value());
}

TEST(RunChild, StandardInputIsEmpty) {
  // Without arguments cat copies its input until the end, so it finishes before the limit only if
  // its input is at the end from the start.
  auto out = run_ok({"/bin/cat", false, {}, {}, false}, 5s);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.exit_code, 0);
}

TEST(RunChild, EnvironmentAdditionsReplaceInheritedValues) {
  set_env("NEBU_TEST_INHERITED", std::string("kept"));
  set_env("NEBU_TEST_REPLACED", std::string("old"));
  auto out = run_ok(sh("echo \"$NEBU_TEST_INHERITED|$NEBU_TEST_REPLACED|$NEBU_TEST_NEW\"; env | grep -c '^NEBU_TEST_REPLACED='"));
  // Cleared once the child has run, so later tests do not inherit the variables.
  set_env("NEBU_TEST_INHERITED", std::nullopt);
  set_env("NEBU_TEST_REPLACED", std::nullopt);
  EXPECT_EQ(out.out, "kept|old|\n1\n");

  set_env("NEBU_TEST_REPLACED", std::string("old"));
  ChildSpec spec = sh("echo \"$NEBU_TEST_REPLACED|$NEBU_TEST_NEW\"; env | grep -c '^NEBU_TEST_REPLACED='");
  spec.env = {{"NEBU_TEST_REPLACED", "new"}, {"NEBU_TEST_NEW", "x y"}};
  out = run_ok(spec);
  set_env("NEBU_TEST_REPLACED", std::nullopt);
  // The count of 1 shows that the added value took the place of the inherited one and did not
  // become a second entry.
  EXPECT_EQ(out.out, "new|x y\n1\n");
}

TEST(RunChild, OnlyTheThreeStandardDescriptorsReachTheChild) {
  // A descriptor without close-on-exec, as a careless library would leave it.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // dup2 does not carry close-on-exec over to the copy, and 57 lies well above the numbers the
  // child uses itself.
  int high = ::dup2(fd, 57);
  ::close(fd);
  ASSERT_EQ(high, 57);
  // ls opens one folder itself (3): everything else would be inherited.
  auto out = run_ok({"/bin/ls", false, {"/proc/self/fd"}, {}, false});
  ::close(high);
  EXPECT_EQ(out.out, "0\n1\n2\n3\n");
}

TEST(RunChild, StartFailuresAndPathSearch) {
  auto r = run_child({"/nonexistent/program", false, {}, {}, false}, kPoll, 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ChildFailure::Kind::Start);
  EXPECT_EQ(r.error().error, std::errc::no_such_file_or_directory);
  EXPECT_EQ(error_text(r.error().error), "No such file or directory (os error 2)");

  // The flag after the program name asks for a search in PATH; a name found nowhere is a start
  // failure too.
  r = run_child({"nebu-no-such-program", true, {}, {}, false}, kPoll, 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ChildFailure::Kind::Start);

  auto out = run_ok({"sh", true, {"-c", "echo found"}, {}, false});
  EXPECT_EQ(out.out, "found\n");
}

TEST(RunChild, ALargeOutputNeverStallsTheChild) {
  // Both amounts exceed the usual 64 KiB pipe buffer. If the parent read stdout to its end before
  // touching stderr, the child would block on stderr and never close stdout, so both have to be
  // drained together.
  auto out = run_ok(sh("head -c 3000000 /dev/zero; head -c 200000 /dev/zero >&2"));
  EXPECT_EQ(out.out.size(), 3000000u);
  EXPECT_EQ(out.err.size(), 200000u);
  EXPECT_EQ(out.exit_code, 0);
}

TEST(RunChild, AChildPastItsLimitIsKilledAlone) {
  // The child starts a grandchild that outlives it; only the child is ended.
  testing::TempDir dir;
  auto pid_file = dir / "grandchild.pid";
  auto t0 = Clock::now();
  // $! is the pid of the background sleep. The exec then turns the shell itself into the second
  // sleep, so the limit meets one process and not a shell waiting for another.
  auto r = run_child(sh("sleep 30 & echo $! > '" + pid_file.string() + "'; exec sleep 30"), kPoll, 300ms);
  auto took = Clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ChildFailure::Kind::TimedOut);
  // The lower bound shows that the child was not ended early, the upper one that nobody waited for
  // the 30 second sleeps.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  int grandchild = std::stoi(testing::read_file(pid_file));
  // Signal 0 sends nothing and only tests whether the process exists.
  EXPECT_EQ(::kill(grandchild, 0), 0) << "the grandchild was ended too";
  ::kill(grandchild, SIGKILL);
}

TEST(RunChild, AGrandchildHoldingThePipesDoesNotHoldTheCall) {
  auto t0 = Clock::now();
  // The background sleep inherits both pipes and keeps them open for 30 seconds. The call must
  // therefore return when the child ends, with what was written so far, and not wait for the pipes
  // to close.
  auto out = run_ok(sh("sleep 30 & echo $!; echo done >&2"));
  auto took = Clock::now() - t0;
  EXPECT_LT(took, 5s);
  // The pid is parsed from this text below, and std::stoi throws on an empty string.
  ASSERT_FALSE(out.out.empty());
  EXPECT_EQ(out.err, "done\n");
  EXPECT_EQ(out.exit_code, 0);
  ::kill(std::stoi(out.out), SIGKILL);
}

TEST(RunChild, NoLimitWaitsForTheEnd) {
  auto out = run_ok(sh("sleep 0.2; echo late"), std::nullopt);
  EXPECT_EQ(out.out, "late\n");
}

TEST(ProcessWatch, SeesAnotherProcessEndAndEndsIt) {
  auto pid = spawn_detached("/bin/sleep", {"30"});
  ASSERT_TRUE(pid) << error_text(pid.error());
  auto w = ProcessWatch::open(pid.value());
  ASSERT_TRUE(w) << error_text(w.error());
  EXPECT_FALSE(w.value().has_exited().value());
  EXPECT_FALSE(w.value().wait_exit(50ms).value());
  // kill returns an error code, so false means success. The end may come a moment later, which is
  // why wait_exit stands before the next has_exited.
  EXPECT_FALSE(w.value().kill(2));
  EXPECT_TRUE(w.value().wait_exit(10s).value());
  EXPECT_TRUE(w.value().has_exited().value());

  auto quick = spawn_detached("/bin/sh", {"-c", "exit 0"});
  ASSERT_TRUE(quick);
  auto w2 = ProcessWatch::open(quick.value());
  // The process may already be gone (and reaped) by the time we look.
  if (w2) EXPECT_TRUE(w2.value().wait_exit(10s).value());
}

TEST(ProcessWatch, AChildStartedWatchedIsWatchedEvenOnceGone) {
  // Where spawn_detached's caller may find the child gone (and reaped), this
  // watch was taken first.
  auto quick = spawn_detached_watched("/bin/sh", {"-c", "exit 0"});
  ASSERT_TRUE(quick) << error_text(quick.error());
  EXPECT_TRUE(quick.value().watch.wait_exit(10s).value());

  auto sleeper = spawn_detached_watched("/bin/sleep", {"30"});
  ASSERT_TRUE(sleeper) << error_text(sleeper.error());
  EXPECT_FALSE(sleeper.value().watch.has_exited().value());
  EXPECT_FALSE(sleeper.value().watch.kill(0));
  EXPECT_TRUE(sleeper.value().watch.wait_exit(10s).value());
  EXPECT_FALSE(spawn_detached_watched("/nonexistent/program", {}));
}

TEST(ProcessWatch, OnlyTheParentOpensAsTheParent) {
  EXPECT_TRUE(ProcessWatch::open_parent(static_cast<std::uint32_t>(::getppid())));
  for (std::uint32_t pid : {0u, current_pid(), 1u, 0x7ffffff0u}) {
    // In a container the test's parent can be pid 1, or 0 when it lives outside the pid namespace.
    // That pid is rightly accepted above, so it is left out here.
    if (pid == static_cast<std::uint32_t>(::getppid())) continue;
    SCOPED_TRACE(pid);
    EXPECT_FALSE(ProcessWatch::open_parent(pid));
  }
}

TEST(ProcessWatch, AProcessThatDoesNotExist) {
  EXPECT_FALSE(ProcessWatch::open(0));
  // Fits a signed 32-bit pid but lies far above the highest pid Linux hands out, so no process can
  // have it.
  auto w = ProcessWatch::open(0x7ffffff0u);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), std::errc::no_such_process);
}

TEST(SpawnDetached, StartFailure) {
  auto r = spawn_detached("/nonexistent/program", {});
  ASSERT_FALSE(r);
  // A failed exec reaches the caller as an error, although the child is meant to run detached.
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace nebu::platform
