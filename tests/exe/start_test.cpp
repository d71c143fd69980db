// The normal start up to the window: the single instance, and what a start
// without any display leaves behind.
#include <gtest/gtest.h>

#include <thread>
#include <variant>

#include "exe_fixture.hpp"
#include "session/instance_lock.hpp"
#include "support/xvfb.hpp"

using namespace nebu;
using nebu::testing::ExeTest;
using nebu::testing::read_file;
using nebu::testing::write_file;
namespace fs = std::filesystem;

TEST_F(ExeTest, SecondInstanceExitsWithZeroWithoutTouchingAnything) {
  fs::create_directories(config_dir());
  write_file(config_dir() / "config.json", "{\"token\": \"held-by-the-first-instance\"}\n");
  const auto before = fs::last_write_time(config_dir() / "config.json");
  // The first instance: this test process holds the real lock.
  auto first = customer::acquire_instance_lock(config_dir());
  ASSERT_TRUE(std::holds_alternative<customer::instance_lock::Acquired>(first));

  // Without a display the information box cannot show: its message goes to
  // standard error instead.
  const auto r = run({"--autostart"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "TARNO ADB ZOLT is already running.\n\nCheck the taskbar or the system tray.\n");
  EXPECT_EQ(read_file(config_dir() / "config.json"), "{\"token\": \"held-by-the-first-instance\"}\n");
  EXPECT_EQ(fs::last_write_time(config_dir() / "config.json"), before);
  EXPECT_FALSE(fs::exists(config_dir() / "logs"));
}

namespace {

// The id of a top-level window with this name on `display`, or "".
std::string find_window(const std::string& display, const std::string& name) {
  nebu::testing::ChildOptions o;
  o.env["DISPLAY"] = display;
  const auto tree = nebu::testing::run_child({"/usr/bin/xwininfo", "-root", "-tree"}, o).out;
  const auto at = tree.find(" \"" + name + "\":");
  if (at == std::string::npos) return "";
  const auto start = tree.rfind('\n', at) + 1;
  return tree.substr(tree.find_first_not_of(' ', start), at - tree.find_first_not_of(' ', start));
}

}  // namespace

TEST_F(ExeTest, SecondInstanceShowsItsBoxAndExitsWithZeroOnceItIsClosed) {
  nebu::testing::Xvfb x;
  auto first = customer::acquire_instance_lock(config_dir());
  ASSERT_TRUE(std::holds_alternative<customer::instance_lock::Acquired>(first));
  auto o = options();
  o.env["DISPLAY"] = x.display();
  auto second = nebu::testing::spawn_child({nebu::testing::kBuiltExe.string()}, o);

  std::string window;
  for (int i = 0; i < 400 && window.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    window = find_window(x.display(), "NebuBridge");
  }
  ASSERT_FALSE(window.empty()) << "no information box appeared";
  // The box waits for its button: Return presses it.
  nebu::testing::ChildOptions xo;
  xo.env["DISPLAY"] = x.display();
  nebu::testing::run_child({"/usr/bin/xdotool", "windowfocus", window}, xo);
  nebu::testing::run_child({"/usr/bin/xdotool", "key", "Return"}, xo);

  const auto r = nebu::testing::finish_child(second, std::chrono::seconds(20));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(config_dir() / "config.json"));
  EXPECT_FALSE(fs::exists(config_dir() / "logs"));
}

TEST_F(ExeTest, NoDisplayFailsCleanlyWithTheErrorFileAndExitCodeTwo) {
  // A placeholder relay: the start goes on and warns about it once.
  const auto exe = place_exe(R"({"relay_url": "wss://your-relay.relay-placeholder.example/bridge"})");
  const auto r = run(exe, {}, options());
  EXPECT_EQ(r.exit_code, 2) << r.err;
  const auto error_file = exe.parent_path() / "nebu-bridge-startup-error.txt";
  ASSERT_TRUE(fs::exists(error_file)) << r.err;
  const auto text = read_file(error_file);
  EXPECT_EQ(text.rfind("TARNO ADB ZOLT 0.1.0\nthe window could not be created\n\n", 0), 0u) << text;
  EXPECT_NE(text.find("\nthis file: " + error_file.string() + "\n"), std::string::npos);
  // Standard error carries the same text.
  EXPECT_NE(r.err.find(text), std::string::npos) << r.err;

  // The identity file was written and the log holds the start.
  EXPECT_TRUE(fs::exists(config_dir() / "config.json"));
  const auto log = read_file(config_dir() / "logs" / "nebu-bridge.log");
  std::size_t warns = 0;
  for (std::size_t p = 0; (p = log.find("relay_url is still the placeholder", p)) != std::string::npos; ++p) ++warns;
  EXPECT_EQ(warns, 1u) << log;
  EXPECT_NE(log.find(" WARN  nebu_bridge_customer: relay_url is still the placeholder "
                     "wss://your-relay.relay-placeholder.example/bridge \xe2\x80\x94 set it in " +
                     (exe.parent_path() / "nebu-bridge.json").string() + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" INFO  nebu_bridge_customer: nebu-bridge-customer starting version=\"0.1.0\" adb=\""),
            std::string::npos)
      << log;
  // The token shows masked, unquoted.
  const auto start = log.find("nebu-bridge-customer starting");
  const auto token_at = log.find(" token=", start);
  ASSERT_NE(token_at, std::string::npos);
  EXPECT_NE(log[token_at + 7], '"');
  EXPECT_NE(log.find("\xe2\x80\xa6", token_at), std::string::npos);
}
