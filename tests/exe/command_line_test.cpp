// The command line as the user sees it: the built program's output, its exit
// codes, and that a bad command line leaves the configuration folder alone.
#include <gtest/gtest.h>

#include "exe_fixture.hpp"
#include "main/cli.hpp"

using namespace nebu;
using nebu::testing::ExeTest;

namespace {
const std::string kUsage = app::usage_text();
}

TEST_F(ExeTest, HelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"--help"}, kUsage + "\n"},
      {{"-h=1"}, kUsage + "\n"},
      {{"--version"}, "TARNO ADB ZOLT 0.1.0\n"},
      {{"-V"}, "TARNO ADB ZOLT 0.1.0\n"},
      // help wins, in either order
      {{"--version", "--help"}, kUsage + "\n"},
      {{"--help", "-V", "--renderer", "nonsense"}, kUsage + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(entries(home.path()).empty());
}

TEST_F(ExeTest, BadCommandLinesPrintTheUsageAndExitWithTwo) {
  const std::string renderer_needs = "--renderer needs sdlr or ogl3";
  auto unknown_renderer = [](const std::string& name) {
    return "unknown renderer `" + name + "`; use `sdlr` (Direct3D 12, software fallback) or `ogl3` (OpenGL)";
  };
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--bogus=1", "--help"}, "unknown argument: --bogus"},
      {{"--Doctor"}, "unknown argument: --Doctor"},
      {{"--doctor", "--startup-watchdog", "1", "e", "m"}, "unknown argument: --startup-watchdog"},
      {{"--renderer"}, renderer_needs},
      {{"--doctor", "--renderer"}, renderer_needs},
      {{"--renderer", "Vulkan"}, unknown_renderer("vulkan")},
      {{"--renderer="}, unknown_renderer("")},
      // The next argument is the value, even an option.
      {{"--renderer", "--doctor"}, unknown_renderer("--doctor")},
      {{"--doctor", "--renderer=d3d11"}, unknown_renderer("d3d11")},
  };
  for (const auto& [args, error] : cases) {
    SCOPED_TRACE(error);
    const auto r = run(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, error + "\n\n" + kUsage + "\n");
  }
  // Nothing was created: no configuration folder, no identity, no log.
  EXPECT_TRUE(entries(home.path()).empty());
}

TEST_F(ExeTest, WatchdogChildArguments) {
  const std::string e = (work / "nebu-bridge-startup-error.txt").string();
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{"--startup-watchdog"}, 2},
      {{"--startup-watchdog", "12"}, 2},
      {{"--startup-watchdog", "12", e}, 2},
      {{"--startup-watchdog", "twelve", e, "m.ok"}, 2},
      // No such process: nothing to guard.
      {{"--startup-watchdog", "4294967295", e, "m.ok", "1"}, 0},
      // The watchdog mode reads nothing else of the command line.
      {{"--startup-watchdog", "4294967295", e, "m.ok", "x", "--bogus"}, 0},
  };
  for (const auto& [args, code] : cases) {
    SCOPED_TRACE(args.size());
    const auto r = run(args);
    EXPECT_EQ(r.exit_code, code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(std::filesystem::exists(e));
  EXPECT_TRUE(entries(home.path()).empty());
}
