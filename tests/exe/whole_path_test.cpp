// The whole path through the built program: the window under Xvfb started
// with --autostart and a portable settings file that points at the test
// relay; a real `adb -H 127.0.0.1 -P <technician port> devices` on the
// technician's side gets its answer from this side's ADB server through the
// tunnel.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include <fmt/format.h>

#include "exe_fixture.hpp"
#include "platform/platform.hpp"
#include "rt/runtime.hpp"
#include "support/adb_servers.hpp"
#include "support/ports.hpp"
#include "support/tunnel_fixture.hpp"
#include "support/xvfb.hpp"

using namespace nebu;
using nebu::testing::ExeTest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
const fs::path kAdb = "/usr/lib/android-sdk/platform-tools/adb";
}

TEST_F(ExeTest, AdbReachesThisSidesServerThroughTheWindowsSession) {
  nebu::testing::Xvfb x;
  rt::Runtime runtime(2, 1);
  nebu::testing::TunnelFixture::Options fo;
  fo.token = "whole-path-0123456789";
  nebu::testing::TunnelFixture fixture(runtime.executor(), fo);

  // This side's ADB server, started by the test on a free port: the session
  // only uses it (manage_adb off), so the test knows what to stop.
  const std::uint16_t adb_port = nebu::testing::free_ports(1)[0];
  nebu::testing::AdbServerGuard adb_guard(kAdb, {adb_port});
  const decltype(platform::ChildSpec::env) adb_env = {{"HOME", home.path().string()}};
  auto started = platform::run_child({kAdb, false, {"-P", std::to_string(adb_port), "start-server"}, adb_env, true},
                                     20ms, 30s);
  ASSERT_TRUE(started && started.value().exit_code == 0);

  const auto exe = place_exe(fmt::format(
      R"({{"relay_url": "{}", "token": "{}", "manage_adb": false, "adb_port": {}}})",
      fixture.relay().base_url(), fo.token, adb_port));
  auto o = options();
  o.env["DISPLAY"] = x.display();
  auto app = nebu::testing::spawn_child({exe.string(), "--autostart"}, o);

  ASSERT_TRUE(fixture.wait_paired(20s)) << "the window's session never reached the relay";
  std::string answer;
  for (int i = 0; i < 20 && answer.find("List of devices attached") == std::string::npos; ++i) {
    auto r = platform::run_child(
        {kAdb, false, {"-H", "127.0.0.1", "-P", std::to_string(fixture.technician_port()), "devices"}, adb_env, true},
        20ms, 15s);
    if (r) answer = r.value().out;
    if (answer.find("List of devices attached") == std::string::npos) std::this_thread::sleep_for(250ms);
  }
  EXPECT_NE(answer.find("List of devices attached"), std::string::npos) << answer;
  EXPECT_GE(fixture.technician_stats()->streams_opened.load(), 1u);

  // The window closes as on a desktop's request to quit: exit code 0, and
  // the marker of a window that was created is gone.
  ::kill(app.pid, SIGTERM);
  const auto end = nebu::testing::finish_child(app, 20s);
  EXPECT_EQ(end.exit_code, 0) << end.err;
  EXPECT_TRUE(entries(work / "tmp").empty());
}
