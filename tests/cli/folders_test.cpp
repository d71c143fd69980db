// Where the configuration and the tools live, from the environment.
#include <gtest/gtest.h>

#include <map>

#include "main/folders.hpp"
#include "support/scoped_env.hpp"

using namespace nebu::app;
namespace fs = std::filesystem;

namespace {

// A fake environment: only the listed variables are set (valid Unicode).
EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The map is moved into the lambda, so the lookup owns its variables and outlives this call. A
  // name missing from the map gives nullopt and a name mapped to "" gives an empty string, a
  // difference the cases below depend on.
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace

// The order is APPDATA, then XDG_CONFIG_HOME, then HOME, and only HOME gets a .config level in
// between. With none of them set, the result is the bare relative folder name.
TEST(ConfigDir, FirstUsableVariableWins) {
  struct Case {
    std::map<std::string, std::string> env;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {{{"APPDATA", "/a"}, {"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/a/NebuBridge"},
      {{{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/x/NebuBridge"},
      {{{"HOME", "/h"}}, "/h/.config/NebuBridge"},
      {{}, "NebuBridge"},
      // Set but empty: used as it is, so the folder is relative.
      {{{"APPDATA", ""}, {"HOME", "/h"}}, "NebuBridge"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, "NebuBridge"},
      {{{"HOME", ""}}, ".config/NebuBridge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.string());
    EXPECT_EQ(config_dir(env_of(c.env)), c.expected);
  }
}

// The byte 0xff never occurs in UTF-8, so APPDATA is skipped and the search goes on to
// XDG_CONFIG_HOME, whose two-byte letter is valid and must come through unchanged.
TEST(ConfigDir, VariableThatIsNotUnicodeCountsAsAbsent) {
  nebu::testing::ScopedEnv env;
  env.set("APPDATA", "/bad\xff").set("XDG_CONFIG_HOME", "/x-\xc3\xa9");
  EXPECT_FALSE(env_text("APPDATA").has_value());
  EXPECT_EQ(env_text("XDG_CONFIG_HOME"), std::optional<std::string>("/x-\xc3\xa9"));
  EXPECT_EQ(config_dir(), fs::path("/x-\xc3\xa9/NebuBridge"));
}

TEST(ResolveFolders, ToolsUnderLocalDataElseUnderTheConfigurationFolder) {
  auto f = resolve_folders(env_of({{"LOCALAPPDATA", "/l"}, {"APPDATA", "/a"}}), fs::path("/opt/app/nebu-bridge-customer"));
  EXPECT_EQ(f.exe_dir, "/opt/app");
  EXPECT_EQ(f.config_dir, "/a/NebuBridge");
  EXPECT_EQ(f.logs_dir, "/a/NebuBridge/logs");
  EXPECT_EQ(f.tools_dir, "/l/NebuBridge/platform-tools");

  f = resolve_folders(env_of({{"APPDATA", "/a"}}), std::nullopt);
  EXPECT_EQ(f.exe_dir, ".");
  EXPECT_EQ(f.tools_dir, "/a/NebuBridge/platform-tools");

  // An empty LOCALAPPDATA still counts as set: the tools folder becomes relative and does not move
  // under the configuration folder, which comes from HOME here.
  f = resolve_folders(env_of({{"LOCALAPPDATA", ""}, {"HOME", "/h"}}), fs::path("exe"));
  EXPECT_EQ(f.exe_dir, ".");  // a path without a parent
  EXPECT_EQ(f.tools_dir, "NebuBridge/platform-tools");
  EXPECT_EQ(f.config_dir, "/h/.config/NebuBridge");
}
