// The customer session with a fake adb in its tools folder: the steps, the
// status they write, the log events and where a stop is acted on.
#include <gtest/gtest.h>

#include "adb/adb.hpp"
#include "adb/carried.hpp"
#include "config/temp_dir.hpp"
#include "session_harness.hpp"
#include "support/fake_adb.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace nebu::customer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeAdb;

// A `devices -l` listing with one phone in state device. The line after the header gives the
// serial, the state and then key:value details.
const std::string kPhone = "List of devices attached\nR58N12ABC device usb:1-1 product:a52q model:SM_A525F transport_id:3\n";

// Gives each test its own temp folder, environment, fake adb and log capture. The tests keep their
// SessionRun as a local, so its destructor ends the session before TearDown removes the capture
// and before the fake and the folder go. A run stored in the fixture would need that order
// arranged by hand.
class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points into the temp folder, so whatever resolves a path through this variable stays out of
    // the user's own profile.
    env_.set("LOCALAPPDATA", (tmp_ / "local").string());
    logs_ = testing::LogCapture::install("trace");
  }
  void TearDown() override { testing::LogCapture::uninstall(); }

  // A tools folder whose adb is the fake (kept by the writer: same size).
  SessionConfig config(std::uint16_t port = 5037, bool manage = true) {
    // The padding length comes from the first carried file, so that entry has to be the adb
    // program. With another size the tools step would no longer take the fake for a finished copy.
    fake_.install_padded(tools() / carried::adb_name(), carried::files().front().bytes.size());
    SessionConfig c;
    c.tools_dir = tools();
    c.adb_port = port;
    c.manage_adb = manage;
    c.tunnel.adb_port = port;
    // Nothing listens there: the tunnel keeps retrying in the background.
    c.tunnel.relay_urls = {"ws://127.0.0.1:9/bridge?token=tok"};
    return c;
  }
  fs::path tools() const { return tmp_ / "platform-tools"; }
  // Matches on the ending, so both "devices -l" and "-P 15037 devices -l" count. The list that a
  // managed start makes for itself is counted too, not just the session's polls.
  std::size_t device_polls() const {
    auto calls = fake_.calls();
    return std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.ends_with("devices -l"); });
  }

  testing::TempDir tmp_;
  testing::ScopedEnv env_;
  FakeAdb fake_;
  std::shared_ptr<testing::LogCapture> logs_;
};

TEST_F(Session, AStopDuringTheToolsStepEndsItBeforeAnyAdbRuns) {
  testing::SessionRun run;
  // Has to come before start(), which looks at the flag once, right after making the handle. The
  // task is then spawned with the stop already set.
  run.stop_before_start();
  run.start(config());
  ASSERT_TRUE(run.wait_ended());
  auto s = run.snapshot();
  EXPECT_EQ(s.phase, SessionPhase::Idle);
  EXPECT_EQ(s.tunnel_state, TunnelState(tunnel_state::Disconnected{}));
  EXPECT_EQ(s.tools_dir, tools().string());
  EXPECT_EQ(s.tools_version, platform_tools_revision());
  // The tools step still runs to its end and records folder and version; the stop is acted on
  // after it, before the first adb command.
  EXPECT_TRUE(fake_.calls().empty());
  EXPECT_EQ(logs_->with_message("session stopped").size(), 1u);
  auto ready = logs_->with_message("platform-tools ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].get("dir"), tools().string());
  EXPECT_EQ(ready[0].get("extracted"), "false");
  EXPECT_EQ(ready[0].get("version"), platform_tools_revision());
  EXPECT_EQ(ready[0].target, "nebu_bridge_customer_core::session");
}

TEST_F(Session, ToolsThatCannotBePreparedFailTheSession) {
  // A plain file stands where a parent folder is needed, so creating the tools folder fails with
  // ENOTDIR, which is 20 on Linux. Unlike a permission error, this also fails for root.
  testing::write_file(tmp_ / "file", "x");
  SessionConfig c = config();
  c.tools_dir = tmp_ / "file" / "platform-tools";
  testing::SessionRun run;
  run.start(c);
  ASSERT_TRUE(run.wait_ended());
  auto s = run.snapshot();
  EXPECT_EQ(s.phase, SessionPhase::Failed);
  EXPECT_EQ(s.last_error, "platform-tools: " + c.tools_dir.string() + ": Not a directory (os error 20)");
  EXPECT_EQ(s.tunnel_state, TunnelState(tunnel_state::Disconnected{}));
  EXPECT_TRUE(fake_.calls().empty());
  auto failed = logs_->with_message("session failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, logging::LogLevel::Error);
}

TEST_F(Session, FallbackPortCarriesTheTunnelAndThePolls) {
  // Only the start on 5037 is refused. The session goes on to 15037, finds the phone there, and
  // reports both numbers: "port 15037 (5037 was busy)".
  fake_.on("start-server", {"", "cannot bind 'tcp:5037': Address already in use\n", 1}, 5037);
  fake_.on("devices", {kPhone}, 15037);
  testing::SessionRun run;
  run.start(config(5037));
  ASSERT_TRUE(run.wait_for([](const SessionStatus& s) { return !s.devices.empty(); }));
  auto s = run.snapshot();
  EXPECT_EQ(s.phase, SessionPhase::Running);
  EXPECT_EQ(s.adb_state, AdbState::running);
  EXPECT_EQ(s.adb_message, "port 15037 (5037 was busy)");
  EXPECT_EQ(s.devices[0].serial, "R58N12ABC");
  auto ready = logs_->with_message("adb server ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].get("port"), "15037");
  EXPECT_EQ(ready[0].get("detail"), "port 15037 (5037 was busy)");
  // The start's own list, then the session's polls, all on 15037.
  auto calls = fake_.calls();
  EXPECT_EQ(calls.back(), "-P 15037 devices -l");
  EXPECT_GE(device_polls(), 2u);

  // The status passed through starting on its way.
  bool saw_starting = false;
  // Looks in the history because starting is short-lived: a wait that samples the status every 5
  // ms could miss it.
  for (const auto& h : run.history())
    saw_starting = saw_starting || (h.adb_state == AdbState::starting && h.adb_message == "starting adb server");
  EXPECT_TRUE(saw_starting);
}

TEST_F(Session, UnmanagedAdbRunsNothingUntilThePollAndFailsOnTheSecondFailure) {
  // Given without a port, this answer applies to whichever port is asked.
  fake_.on("devices", {"", "error: cannot connect to daemon at tcp:6000: Connection refused\n", 1});
  testing::SessionRun run;
  run.start(config(6000, false));
  ASSERT_TRUE(run.wait_for([](const SessionStatus& s) { return s.phase == SessionPhase::Running; }));
  ASSERT_TRUE(run.wait_for([](const SessionStatus& s) { return s.adb_message.starts_with("ADB server"); }));
  auto first = run.snapshot();
  // One failed poll changes the message only; the state stays external until a second failure.
  EXPECT_EQ(first.adb_state, AdbState::external);
  EXPECT_EQ(first.adb_message, "ADB server is not running (cannot connect to daemon)");
  // The whole call list is compared: a start-server or kill-server would show up here. It has to
  // be read before the next poll adds a second entry.
  EXPECT_EQ(fake_.calls(), (std::vector<std::string>{"-P 6000 devices -l"}));
  EXPECT_EQ(logs_->with_message("manage_adb is off: using the ADB server already listening on this port").size(), 1u);
  bool saw_external = false;
  // The first poll error has already replaced this message in the current status, so only the
  // history still shows it.
  for (const auto& h : run.history())
    saw_external = saw_external || h.adb_message == "external server on 127.0.0.1:6000";
  EXPECT_TRUE(saw_external);

  ASSERT_TRUE(run.wait_for([](const SessionStatus& s) { return s.adb_state == AdbState::failed; }, 10s));
  EXPECT_EQ(device_polls(), 2u);
}

TEST_F(Session, APollErrorThenASuccessBringsThePhonesBackAndKeepsTheMessage) {
  // No phone on any port: the start fails and the state is failed from then
  // on; the polls on the configured port fail too, until a phone comes.
  fake_.on("devices", {"List of devices attached\n"});
  // The answer set for 5037 goes before the general one above. So 5037 gives an error while the
  // fallback ports list no phone, and the start's message names the last port tried, 15038.
  fake_.on("devices", {"", "error: cannot connect to daemon\n"}, 5037);
  testing::SessionRun run;
  run.start(config());
  ASSERT_TRUE(run.wait_for([](const SessionStatus& s) { return s.adb_message.starts_with("ADB server is not"); }));
  for (const auto& h : run.history()) {
    // Only the first Running entry is checked, since later polls replace the message with their
    // own error.
    if (h.phase != SessionPhase::Running) continue;
    EXPECT_EQ(h.adb_state, AdbState::failed);
    EXPECT_EQ(h.adb_message, "port 15038: no authorized phone (connect the phone / close other ADB tools)");
    break;
  }
  EXPECT_EQ(logs_->with_message("adb server could not start on any port").size(), 1u);
  // The polls keep the configured port.
  EXPECT_EQ(fake_.calls().back(), "devices -l");

  // Changes the answer under the running session; the next poll picks it up, so the wait has to
  // outlast the pause between polls.
  fake_.on("devices", {kPhone}, 5037);
  ASSERT_TRUE(run.wait_for([](const SessionStatus& s) { return !s.devices.empty(); }, 10s));
  auto s = run.snapshot();
  EXPECT_EQ(s.adb_state, AdbState::running);
  // A successful poll sets the state and the devices but leaves the message alone, so an old error
  // text can stand beside running.
  EXPECT_EQ(s.adb_message, "ADB server is not running (cannot connect to daemon)");
}

TEST_F(Session, AStopDuringTheAdbStartNeverStartsTheTunnel) {
  // The delay holds the start open long enough for the stop to arrive while the state is still
  // starting.
  fake_.on("start-server", {"", "", 0, "sleep 0.2"});
  testing::SessionRun run;
  run.start(config());
  ASSERT_TRUE(run.wait_for([](const SessionStatus& s) { return s.adb_state == AdbState::starting; }));
  run.stop();
  ASSERT_TRUE(run.wait_ended());
  auto s = run.snapshot();
  EXPECT_EQ(s.phase, SessionPhase::Idle);
  EXPECT_EQ(s.tunnel_state, TunnelState(tunnel_state::Disconnected{}));
  // From Connecting straight to Disconnected, and never Running.
  for (const auto& h : run.history()) {
    EXPECT_NE(h.phase, SessionPhase::Running);
    // The history begins with the Connecting write made by start(), as the initial record is never
    // written through the callback. A Waiting or Connected entry of any kind would mean the tunnel
    // had run.
    EXPECT_TRUE(std::holds_alternative<tunnel_state::Connecting>(h.tunnel_state) ||
                std::holds_alternative<tunnel_state::Disconnected>(h.tunnel_state));
  }
}

TEST_F(Session, AStopDuringThePauseIsActedOnAtOnce) {
  fake_.on("devices", {kPhone});
  testing::SessionRun run;
  run.start(config());
  ASSERT_TRUE(run.wait_for([](const SessionStatus& s) { return !s.devices.empty(); }));
  // Taken right after a poll delivered the phone, with the next one a full pause away, so an equal
  // count later means that the stop led to no further poll.
  const auto polls = device_polls();
  const auto t0 = std::chrono::steady_clock::now();
  run.stop();
  ASSERT_TRUE(run.wait_ended());
  // Well inside the 2 s pause: the stop did not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_EQ(device_polls(), polls);
  auto s = run.snapshot();
  EXPECT_EQ(s.phase, SessionPhase::Idle);
  EXPECT_EQ(s.tunnel_state, TunnelState(tunnel_state::Disconnected{}));
  // Read after the task has ended, so the last entry is really the final write and not one that
  // another step is about to follow.
  auto last = run.history().back();
  EXPECT_EQ(last.phase, SessionPhase::Idle);
}

TEST_F(Session, DroppingTheHandleStopsTheSession) {
  fake_.on("devices", {kPhone});
  // On the heap so that the test chooses when the run is destroyed.
  auto run = std::make_unique<testing::SessionRun>();
  run->start(config());
  ASSERT_TRUE(run->wait_for([](const SessionStatus& s) { return !s.devices.empty(); }));
  // Keeps the record alive past the run. Only snapshots may be taken from it afterwards: its
  // repaint callback still points into the destroyed run, and a write would call it.
  auto status = run->status();
  run.reset();  // drops the handle without stop(), then waits for the end
  EXPECT_EQ(status->snapshot().phase, SessionPhase::Idle);
}

}  // namespace
}  // namespace nebu::customer
