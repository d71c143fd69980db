// Debian's real adb, carried and written out like the program's own, starting
// real servers on free loopback ports. Every server started here is stopped.
#include <gtest/gtest.h>

#include "adb/adb.hpp"
#include "adb/platform_tools.hpp"
#include "config/temp_dir.hpp"
#include "support/adb_servers.hpp"
#include "support/ports.hpp"
#include "support/scoped_env.hpp"

namespace nebu::customer {
namespace {

TEST(RealAdb, ServersStartFindNoPhoneAndTheLastPortIsReported) {
  testing::TempDir tmp;
  testing::ScopedEnv env;
  env.set("LOCALAPPDATA", (tmp / "local").string()).set("USERPROFILE", std::nullopt);
  auto tools = prepare_platform_tools(tmp / "platform-tools");
  ASSERT_TRUE(tools) << tools.error();

  auto ports = testing::free_ports(3);
  const auto saved = fallback_ports();
  set_fallback_ports({ports[1], ports[2]});
  testing::AdbServerGuard guard(tools.value().adb, ports);

  auto r = start_adb_server({tools.value().adb, ports[0]});
  set_fallback_ports(saved);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "port " + std::to_string(ports[2]) +
                           ": no authorized phone (connect the phone / close other ADB tools)");
  // Each port tried got a server, which was left running (a refused port's
  // server is not stopped), and lists no phone.
  for (auto port : ports) {
    EXPECT_TRUE(testing::listening(port)) << port;
    auto devices = list_devices({tools.value().adb, port});
    ASSERT_TRUE(devices) << devices.error();
    EXPECT_TRUE(devices.value().empty());
  }
  // The key pair lives in the private home, not in the user's.
  EXPECT_TRUE(std::filesystem::exists(tmp / "local" / "Quillmoss" / "adb" / ".android" / "adbkey"));

  guard.stop_all();
  for (auto port : ports) EXPECT_TRUE(testing::wait_listening(port, false)) << "server left on " << port;
}

}  // namespace
}  // namespace nebu::customer
