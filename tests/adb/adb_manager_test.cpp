// The ADB manager against a fake adb: the command lines, the environment, the
// key copy, the time limit, the texts and the port fallback.
#include <chrono>

#include <gtest/gtest.h>

#include "adb/adb.hpp"
#include "config/temp_dir.hpp"
#include "support/fake_adb.hpp"
#include "support/scoped_env.hpp"

namespace nebu::customer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeAdb;
using testing::read_file;
using testing::write_file;

// One device in the state "device" with a real model name, so it passes the phone check wherever a
// test needs a usable port. The model is expected back as "SM A525F", with a space.
const std::string kPhone = "List of devices attached\nR58N12ABC device usb:1-1 product:a52q model:SM_A525F transport_id:3\n";
const std::string kNoAuthText = "no authorized phone (connect the phone / close other ADB tools)";

// Every test runs with a private home under its own temp folder.
class AdbManager : public ::testing::Test {
 protected:
  // LOCALAPPDATA decides the private adb home and USERPROFILE the place the key pair is copied
  // from. The two folders are only named here, not created, so a test that wants a key pair must
  // write one.
  void SetUp() override {
    env_.set("LOCALAPPDATA", (tmp_ / "local").string()).set("USERPROFILE", (tmp_ / "profile").string());
  }
  // Spells out the expected path instead of calling private_adb_home, so the tests do not compare
  // the code with itself.
  fs::path home() const { return tmp_ / "local" / "Quillmoss" / "adb"; }
  AdbConfig config(std::uint16_t port = 5037) const { return {fake_.program(), port}; }

  // Declared first, so destroyed last: the folder outlives the environment and the fake that are
  // used with it.
  testing::TempDir tmp_;
  testing::ScopedEnv env_;
  FakeAdb fake_;
};

// 5037 is adb's own default port, so the command line stays bare there. Any other port must come
// as -P before the command.
TEST_F(AdbManager, PortOptionOnlyOffTheDefaultPort) {
  ASSERT_TRUE(run_adb(config(5037), {"devices", "-l"}, 5s));
  ASSERT_TRUE(run_adb(config(15037), {"devices", "-l"}, 5s));
  EXPECT_EQ(fake_.calls(), (std::vector<std::string>{"devices -l", "-P 15037 devices -l"}));
}

TEST_F(AdbManager, ChildGetsThePrivateHome) {
  ASSERT_TRUE(run_adb(config(), {"start-server"}, 5s));
  const std::string h = home().string();
  // One call was made, so there is one entry: two values joined by "|", both of which must be the
  // private home.
  EXPECT_EQ(fake_.envs(), (std::vector<std::string>{h + "|" + h}));
  // The .android folder is made even though this test has no key pair to put into it.
  EXPECT_TRUE(fs::is_directory(home() / ".android"));
}

// The order is LOCALAPPDATA, XDG_DATA_HOME, HOME, then a folder relative to the working directory.
// The last row shows that a variable set to an empty text still counts as set: the result is the
// relative "Quillmoss/adb", not the XDG path.
TEST_F(AdbManager, PrivateHomeChoice) {
  struct Case {
    std::optional<std::string> local, xdg, home;
    fs::path want;
  };
  const Case cases[] = {
      {"/l", "/x", "/h", "/l/Quillmoss/adb"},
      {std::nullopt, "/x", "/h", "/x/quillmoss/adb"},
      {std::nullopt, std::nullopt, "/h", "/h/.local/share/quillmoss/adb"},
      {std::nullopt, std::nullopt, std::nullopt, ".quillmoss-adb"},
      {"", "/x", "/h", "Quillmoss/adb"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env;
    // All three are set or unset in each row, otherwise the LOCALAPPDATA from SetUp would win in
    // the rows that leave it out.
    env.set("LOCALAPPDATA", c.local).set("XDG_DATA_HOME", c.xdg).set("HOME", c.home);
    EXPECT_EQ(private_adb_home(), c.want);
  }
}

TEST_F(AdbManager, KeyPairCopiedOnceFromTheProfile) {
  write_file(tmp_ / "profile" / ".android" / "adbkey", "private-1");
  write_file(tmp_ / "profile" / ".android" / "adbkey.pub", "public-1");
  ASSERT_TRUE(run_adb(config(), {"devices", "-l"}, 5s));
  EXPECT_EQ(read_file(home() / ".android" / "adbkey"), "private-1");
  EXPECT_EQ(read_file(home() / ".android" / "adbkey.pub"), "public-1");

  // A key already in the home is never replaced.
  write_file(tmp_ / "profile" / ".android" / "adbkey", "private-2");
  write_file(tmp_ / "profile" / ".android" / "adbkey.pub", "public-2");
  // The second run finds the first pair in the home and must leave both halves alone, so a key the
  // phone has already accepted stays in use.
  ASSERT_TRUE(run_adb(config(), {"devices", "-l"}, 5s));
  EXPECT_EQ(read_file(home() / ".android" / "adbkey"), "private-1");
  EXPECT_EQ(read_file(home() / ".android" / "adbkey.pub"), "public-1");
}

TEST_F(AdbManager, NoKeyPairInTheProfileIsNoFailure) {
  auto r = run_adb(config(), {"devices", "-l"}, 5s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(fs::exists(home() / ".android" / "adbkey"));

  testing::ScopedEnv env;
  // Without USERPROFILE the lookup moves on to HOME, which the fixture does not set. What is
  // copied then depends on the machine, so only success is checked.
  env.set("USERPROFILE", std::nullopt);
  EXPECT_TRUE(run_adb(config(), {"devices", "-l"}, 5s));
}

// Where the key pair comes from: the Windows profile, else the Linux home.
TEST_F(AdbManager, KeyPairSourceIsTheProfileElseTheHome) {
  write_file(tmp_ / "profile" / ".android" / "adbkey", "from-profile");
  write_file(tmp_ / "user" / ".android" / "adbkey", "from-home");
  write_file(tmp_ / "user" / ".android" / "adbkey.pub", "from-home.pub");
  struct Case {
    std::optional<std::string> profile, home;
    // The copied files, nullopt: not there.
    std::optional<std::string> key, pub;
  };
  // In the first row the profile holds adbkey but no adbkey.pub, while the user's home has both.
  // The missing half is not filled in from there: the source folder is chosen once for the pair,
  // which keeps halves of different pairs from mixing.
  const Case cases[] = {
      {(tmp_ / "profile").string(), (tmp_ / "user").string(), "from-profile", std::nullopt},
      {std::nullopt, (tmp_ / "user").string(), "from-home", "from-home.pub"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A key already in the home is kept, so without this the second row would still find
    // "from-profile" from the first.
    fs::remove_all(home());
    testing::ScopedEnv env;
    env.set("USERPROFILE", c.profile).set("HOME", c.home);
    ASSERT_TRUE(run_adb(config(), {"devices", "-l"}, 5s));
    const std::string where = c.profile.value_or("(no USERPROFILE)") + ", " + c.home.value_or("(no HOME)");
    for (const auto& [name, want] : {std::pair{"adbkey", c.key}, std::pair{"adbkey.pub", c.pub}}) {
      const auto copied = home() / ".android" / name;
      ASSERT_EQ(fs::exists(copied), want.has_value()) << name << " from " << where;
      if (want) EXPECT_EQ(read_file(copied), *want);
    }
  }
}

// An inherited ANDROID_ADB_SERVER_PORT would move the child's server off the
// port that the session reports (on 5037 no -P overrides it): the child never
// sees it, and every other variable is inherited.
TEST_F(AdbManager, TheChildNeverSeesAnInheritedServerPort) {
  env_.set("ANDROID_ADB_SERVER_PORT", "50871").set("NEBU_TEST_KEPT", "kept");
  // The last field is a shell snippet run by the fake. "${X-unset}" prints the word only for a
  // variable that does not exist; one passed on as empty would print nothing and fail the
  // comparison.
  fake_.on("start-server",
           {"", "", 0, R"(printf '%s %s' "${ANDROID_ADB_SERVER_PORT-unset}" "${NEBU_TEST_KEPT-unset}")"});
  // Covers both forms of the command line: 5037 without -P and 15037 with it.
  for (std::uint16_t port : {5037, 15037}) {
    auto r = run_adb(config(port), {"start-server"}, 5s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value().text, "unset kept") << port;
  }
}

// A non-zero exit code is still a result, with `success` false; the error side is kept for runs
// that did not start or did not finish. A stderr of nothing but blanks adds neither text nor a
// line break.
TEST_F(AdbManager, OutputStreamsJoinedAndExitCode) {
  fake_.on("devices", {"abc", "warn", 1});
  auto r = run_adb(config(), {"devices", "-l"}, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value().text, "abc\nwarn");
  EXPECT_FALSE(r.value().success);

  fake_.on("devices", {"abc", "   \n"});
  r = run_adb(config(), {"devices", "-l"}, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value().text, "abc");
  EXPECT_TRUE(r.value().success);
}

TEST_F(AdbManager, StartFailureText) {
  // The program's folder does not exist, so the start itself fails and the system's error 2 ends
  // up in the text.
  auto r = run_adb({tmp_ / "nowhere" / "adb", 5037}, {"devices", "-l"}, 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot run " + (tmp_ / "nowhere" / "adb").string() + ": No such file or directory (os error 2)");
}

TEST_F(AdbManager, AChildPastItsLimitIsEnded) {
  // The script's own child (sleep) outlives it with the pipes open: the call
  // must not wait for it.
  fake_.on("start-server", {"", "", 0, "sleep 3"});
  auto t0 = std::chrono::steady_clock::now();
  auto r = run_adb(config(15037), {"start-server"}, 300ms);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  // The text names the adb command alone, without the "-P 15037" that was on the command line.
  EXPECT_EQ(r.error(), "adb start-server timed out after 300ms");
  EXPECT_GE(took, 300ms);
  // Well below the 3 seconds of the sleep, so a call that waited for the pipes to close would fail
  // here.
  EXPECT_LT(took, 2s);
}

TEST_F(AdbManager, ListDevicesChecksBeforeParsing) {
  fake_.on("devices", {kPhone});
  auto r = list_devices(config());
  ASSERT_TRUE(r);
  ASSERT_EQ(r.value().size(), 1u);
  EXPECT_EQ(r.value()[0].model, "SM A525F");

  // The exit code is not looked at; the complaints are, in any letter case.
  fake_.on("devices", {"", "* daemon not running\nERROR: Cannot connect to daemon\n", 1});
  EXPECT_EQ(list_devices(config()).error(), "ADB server is not running (cannot connect to daemon)");
  // The output also holds a valid phone line. The complaint still wins, because it is looked for
  // before the devices are parsed.
  fake_.on("devices", {"adb server version (41) doesn't match this client (39)\n" + kPhone});
  EXPECT_EQ(list_devices(config()).error(),
            "ADB client/server version mismatch \xE2\x80\x94 use matching platform-tools");
  // Exit code 1 with no output is an empty list, not an error.
  fake_.on("devices", {"", "", 1});
  EXPECT_TRUE(list_devices(config()).value().empty());

  EXPECT_EQ(list_devices({tmp_ / "none", 5037}).error(),
            "cannot run " + (tmp_ / "none").string() + ": No such file or directory (os error 2)");
}

TEST_F(AdbManager, ServerOnTheConfiguredPortHasNoNote) {
  fake_.on("devices", {kPhone});
  auto r = start_adb_server(config(5037));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value().port, 5037);
  EXPECT_EQ(r.value().note, "");
  // The order matters: an old server is ended first, then a new one is started, and the device
  // list decides whether the port is usable.
  EXPECT_EQ(fake_.calls(), (std::vector<std::string>{"kill-server", "start-server", "devices -l"}));
}

TEST_F(AdbManager, FallbackWhenTheConfiguredPortIsRefused) {
  // The port argument limits this answer to 5037, so the same command succeeds on 15037.
  fake_.on("start-server", {"", "cannot bind 'tcp:5037': Address already in use\n", 1}, 5037);
  fake_.on("devices", {kPhone}, 15037);
  auto r = start_adb_server(config(5037));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value().port, 15037);
  EXPECT_EQ(r.value().note, "port 15037 (5037 was busy)");
  // No "devices -l" for 5037: a refused start moves straight on to the next port.
  EXPECT_EQ(fake_.calls(), (std::vector<std::string>{"kill-server", "start-server", "-P 15037 kill-server",
                                                     "-P 15037 start-server", "-P 15037 devices -l"}));
}

TEST_F(AdbManager, TheNoteNames5037WhateverWasConfigured) {
  // Only 15038 lists a phone, so both 6000 and 15037 are passed over. The note's "5037" is fixed
  // text and not the configured port.
  fake_.on("devices", {kPhone}, 15038);
  auto r = start_adb_server(config(6000));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value().port, 15038);
  EXPECT_EQ(r.value().note, "port 15038 (5037 was busy)");
}

TEST_F(AdbManager, EveryPortRefusedGivesTheLastPortsText) {
  fake_.on("devices", {"List of devices attached\nR58N12ABC unauthorized usb:1-1\n"});
  auto r = start_adb_server(config(5037));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "port 15038: " + kNoAuthText);
  // Three ports (5037, 15037, 15038) with three commands each: kill-server, start-server and
  // devices.
  EXPECT_EQ(fake_.calls().size(), 9u);

  // Emulators and the generic model never make a port usable.
  fake_.on("devices", {"List of devices attached\n"
                       "emulator-5554 device product:sdk_gphone64_x86_64 model:sdk_gphone64_x86_64 device:emu64xa\n"
                       "emulator-5556 device model:Android_Emulator\nX device model:generic\n"});
  EXPECT_EQ(start_adb_server(config(5037)).error(), "port 15038: " + kNoAuthText);
  // One usable phone is enough, even when an emulator is listed before it.
  fake_.on("devices", {"List of devices attached\nemulator-5554 device model:sdk_gphone64_x86_64\nP device model:Pixel_7\n"});
  EXPECT_TRUE(start_adb_server(config(5037)));
}

TEST_F(AdbManager, FailureTextsOfEachStep) {
  // A configured fallback port is tried twice: no de-duplication.
  fake_.on("start-server", {"", "", 1}, 15037);
  // The reason for the failure is what start-server printed, with the surrounding blanks trimmed.
  fake_.on("start-server", {"  could not start  \n", "", 1}, 15038);
  auto r = start_adb_server(config(15037));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "port 15038: could not start");
  auto calls = fake_.calls();
  // The ports tried are 15037 as configured, then 15037 and 15038 as fallbacks.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "-P 15037 start-server"), 2);

  fake_.on("start-server", {"", "", 0}, 15038);
  // Here the server starts, but the complaint in the device list becomes the reason for this port.
  fake_.on("devices", {"", "error: cannot connect to daemon\n"}, 15038);
  EXPECT_EQ(start_adb_server(config(15037)).error(), "port 15038: ADB server is not running (cannot connect to daemon)");

  // With no output to quote, a fixed text stands in for the reason.
  fake_.on("start-server", {"", "", 1}, 15038);
  EXPECT_EQ(start_adb_server(config(15037)).error(), "port 15038: start-server failed");

  // A program that cannot be run does not end the search early: the error carries the last port,
  // as for other failures.
  EXPECT_EQ(start_adb_server({tmp_ / "none", 5037}).error(),
            "port 15038: cannot run " + (tmp_ / "none").string() + ": No such file or directory (os error 2)");
}

TEST_F(AdbManager, RestartReportsTheOutcome) {
  // No PowerShell here: no problem devices.
  fake_.on("devices", {kPhone});
  auto ok = restart_adb(fake_.program(), 5037);
  EXPECT_EQ(ok.message, "ADB restarted on port 5037");
  EXPECT_EQ(ok.port, 5037);
  EXPECT_TRUE(ok.problem_ids.empty());

  // Takes the phone away from 5037 only, which forces the move to 15037.
  fake_.on("devices", {""}, 5037);
  fake_.on("devices", {kPhone}, 15037);
  auto moved = restart_adb(fake_.program(), 5037);
  EXPECT_EQ(moved.message, "ADB restarted: port 15037 (5037 was busy)");
  EXPECT_EQ(moved.port, 15037);

  fake_.on("devices", {""});
  // 15037 was given a phone of its own above, so it must be emptied separately. 15038 has no
  // answer of its own and uses the general one.
  fake_.on("devices", {""}, 15037);
  auto failed = restart_adb(fake_.program(), 5037);
  EXPECT_EQ(failed.message, "ADB could not start: port 15038: " + kNoAuthText);
  // A failed restart reports no port at all, not the last one tried.
  EXPECT_EQ(failed.port, std::nullopt);
}

}  // namespace
}  // namespace nebu::customer
