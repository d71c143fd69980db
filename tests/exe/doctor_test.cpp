// --doctor run for real: a copied executable with its own settings file, a
// temporary home, the platform-tools written out into it.
#include <gtest/gtest.h>

#include <sstream>

#include "exe_fixture.hpp"

using namespace nebu;
using nebu::testing::ExeTest;
using nebu::testing::read_file;
using nebu::testing::write_file;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace

TEST_F(ExeTest, DoctorOkWithARealRelay) {
  const auto exe = place_exe(R"({"relay_url": "wss://relay.example.net/?sig=abc", "theme": "light"})");
  const auto r = run(exe, {"--doctor=x"}, options());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto dir = exe.parent_path();
  const auto tools = config_dir() / "platform-tools";
  const auto l = lines_of(r.out);
  ASSERT_GE(l.size(), 10u) << r.out;
  EXPECT_EQ(l[0], "TARNO ADB ZOLT 0.1.0");
  EXPECT_EQ(l[1], "os       : linux x86_64");
  EXPECT_EQ(l[2], "exe      : " + exe.string());
  EXPECT_EQ(l[3], "renderer : auto (sdlr -> ogl3)");
  EXPECT_EQ(l[4], "relay    : wss://relay.example.net/?sig=***");
  EXPECT_EQ(l[5], "settings : " + (dir / "nebu-bridge.json").string() + " (portable overrides)");
  EXPECT_EQ(l[6].rfind("token    : ", 0), 0u);
  EXPECT_NE(l[6].find("\xe2\x80\xa6"), std::string::npos);  // masked
  const std::string source = " (%APPDATA%\\NebuBridge)";
  EXPECT_EQ(l[6].substr(l[6].size() - source.size()), source);
  EXPECT_EQ(l[7], "local    : 127.0.0.1:5037 adb, manage_adb=true, autostart=false, theme=Light");
  EXPECT_EQ(l[8].rfind("adb      : " + (tools / "adb").string() + " (bundled ", 0), 0u) << l[8];
  EXPECT_EQ(l.back(), "state    : OK \xe2\x80\x94 the window and the bundled adb can start");

  // The same text in the report file, named on standard error.
  EXPECT_EQ(read_file(dir / "nebu-bridge-doctor.txt"), r.out);
  EXPECT_EQ(r.err, "report written to " + (dir / "nebu-bridge-doctor.txt").string() + "\n");

  // The identity file and the tools, but no lock and no log.
  EXPECT_TRUE(fs::exists(config_dir() / "config.json"));
  EXPECT_TRUE(fs::exists(tools / "adb"));
  EXPECT_FALSE(fs::exists(config_dir() / "logs"));
  EXPECT_FALSE(fs::exists(config_dir() / "instance.lock"));
}

TEST_F(ExeTest, DoctorDegradedByAPlaceholderRelayOrUnwritableTools) {
  {
    const auto exe = place_exe(R"({"relay_url": "wss://YOUR-RELAY.example.com"})");
    const auto r = run(exe, {"--doctor", "--renderer", "GL"}, options());
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const auto l = lines_of(r.out);
    ASSERT_GE(l.size(), 6u);
    EXPECT_EQ(l[3], "renderer : GL (pinned)");
    EXPECT_EQ(l[5], "           placeholder \xe2\x80\x94 set relay_url in " +
                        (exe.parent_path() / "nebu-bridge.json").string());
    EXPECT_EQ(l.back(), "state    : DEGRADED \xe2\x80\x94 see the lines above");
  }
  {
    // A tools folder that cannot be created (a plain file stands where its
    // parent would be: this stops root as well).
    const auto exe = place_exe();
    fs::remove(exe.parent_path() / "nebu-bridge.json");
    write_file(work / "local", "not a folder");
    auto o = options();
    o.env["LOCALAPPDATA"] = (work / "local").string();
    const auto r = run(exe, {"--doctor"}, o);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const auto tools = work / "local" / "NebuBridge" / "platform-tools";
    EXPECT_NE(r.out.find("settings : built-in defaults; no " + (exe.parent_path() / "nebu-bridge.json").string() + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nadb      : could not be prepared: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n           fix: make " + tools.string() + " writable\n"), std::string::npos) << r.out;
    EXPECT_EQ(lines_of(r.out).back(), "state    : DEGRADED \xe2\x80\x94 see the lines above");
  }
}

TEST_F(ExeTest, DoctorReportFallsBackToTheTempFolder) {
  // The copy's folder cannot take the report when it is read-only for us:
  // as root nothing is read-only, so give the report's name to a folder.
  const auto exe = place_exe(R"({"relay_url": "wss://relay.example.net"})");
  fs::create_directories(exe.parent_path() / "nebu-bridge-doctor.txt");
  const auto r = run(exe, {"--doctor"}, options());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto fallback = work / "tmp" / "nebu-bridge-doctor.txt";
  EXPECT_EQ(r.err, "report written to " + fallback.string() + "\n");
  EXPECT_EQ(read_file(fallback), r.out);
}
