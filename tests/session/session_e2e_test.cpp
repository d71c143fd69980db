// The whole road on loopback: the session with its real ADB server, the test
// relay and our acceptor on the technician's side; the technician's real adb
// client talks to the customer's server through the tunnel.
#include <gtest/gtest.h>

#include <optional>

#include "adb/adb.hpp"
#include "adb/carried.hpp"
#include "config/temp_dir.hpp"
#include "platform/platform.hpp"
#include "session_harness.hpp"
#include "support/adb_servers.hpp"
#include "support/ports.hpp"
#include "support/scoped_env.hpp"
#include "support/tunnel_fixture.hpp"

namespace nebu::customer {
namespace {

using namespace std::chrono_literals;

TEST(SessionEndToEnd, TheTechniciansAdbReachesTheCustomersServer) {
  testing::TempDir tmp;
  testing::ScopedEnv env;
  env.set("LOCALAPPDATA", (tmp / "local").string()).set("USERPROFILE", std::nullopt);

  const auto ports = testing::free_ports(3);
  const auto saved_fallback = fallback_ports();
  set_fallback_ports({ports[1], ports[2]});
  const auto adb = tmp / "platform-tools" / carried::adb_name();
  // Declared before the session: stops every server once the session is gone.
  testing::AdbServerGuard servers(adb, ports);

  testing::SessionRun run;
  testing::TunnelFixture fx(run.runtime().executor());
  SessionConfig config;
  config.tools_dir = tmp / "platform-tools";
  config.adb_port = ports[0];
  config.manage_adb = true;
  config.tunnel.relay_urls = {fx.customer_url()};
  config.tunnel.adb_port = ports[0];
  run.start(config);

  // No phone here: every port is refused and the configured one is kept,
  // with its server still running for the tunnel. The first Running write
  // says so; the session's first poll may turn the state to running at once
  // after it, since that server answers. The history gets each write from the
  // writer's repaint, a moment after the status itself shows it.
  auto first_running = [&run]() -> std::optional<SessionStatus> {
    for (const auto& h : run.history())
      if (h.phase == SessionPhase::Running) return h;
    return std::nullopt;
  };
  ASSERT_TRUE(run.wait_for([&](const SessionStatus&) { return first_running().has_value(); }, 60s));
  set_fallback_ports(saved_fallback);
  const auto started = *first_running();
  EXPECT_EQ(started.adb_state, AdbState::failed);
  EXPECT_EQ(started.adb_message, "port " + std::to_string(ports[2]) +
                                     ": no authorized phone (connect the phone / close other ADB tools)");
  ASSERT_TRUE(fx.wait_paired());
  ASSERT_TRUE(run.wait_for(
      [](const SessionStatus& st) { return std::holds_alternative<tunnel_state::Connected>(st.tunnel_state); }));

  // The technician's client, with a home of its own.
  auto technician = [&](std::vector<std::string> args) {
    std::vector<std::string> full = {"-H", "127.0.0.1", "-P", std::to_string(fx.technician_port())};
    full.insert(full.end(), args.begin(), args.end());
    return platform::run_child({adb, false, full, {{"HOME", (tmp / "technician").string()}}, true}, 20ms, 20s);
  };
  auto devices = technician({"devices"});
  ASSERT_TRUE(devices) << "the technician's adb did not finish";
  EXPECT_EQ(devices.value().exit_code, 0) << devices.value().err;
  EXPECT_EQ(devices.value().out, "List of devices attached\n\n");
  EXPECT_GE(fx.technician_stats()->streams_opened.load(), 1u);

  // ADB's own error comes back for a phone that is not there, not a hang.
  auto shell = technician({"shell", "echo", "hi"});
  ASSERT_TRUE(shell) << "the technician's adb shell did not finish";
  EXPECT_NE(shell.value().exit_code, 0);
  EXPECT_NE(shell.value().err.find("no devices/emulators found"), std::string::npos) << shell.value().err;

  // A stop during the pause: the tunnel ends first, then Idle and
  // Disconnected are the last things written.
  run.stop();
  ASSERT_TRUE(run.wait_ended());
  auto history = run.history();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.back().phase, SessionPhase::Idle);
  EXPECT_EQ(history.back().tunnel_state, TunnelState(tunnel_state::Disconnected{}));
  auto end = std::chrono::steady_clock::now() + 5s;
  while (fx.relay().customer_count(fx.token()) != 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fx.relay().customer_count(fx.token()), 0);
  // The ADB server stays; the guard stops it.
  EXPECT_TRUE(testing::listening(ports[0]));
  servers.stop_all();
  for (auto port : ports) EXPECT_TRUE(testing::wait_listening(port, false)) << "server left on " << port;
}

}  // namespace
}  // namespace nebu::customer
