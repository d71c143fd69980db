#pragma once
// Runs the built nebu-bridge-customer as a user would, with a home of its
// own: every test gets fresh HOME and XDG_CONFIG_HOME folders (and no
// display, so that no box waits for a click), and can place a copy of the
// executable in a folder of its own, next to a portable settings file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "config/temp_dir.hpp"
#include "support/child_process.hpp"

namespace nebu::testing {

inline const std::filesystem::path kBuiltExe = NEBU_CUSTOMER_EXE;

class ExeTest : public ::testing::Test {
 protected:
  TempDir home;
  TempDir work;

  std::filesystem::path config_dir() const { return home / "xdg" / "NebuBridge"; }

  ChildOptions options() const {
    ChildOptions o;
    o.env["HOME"] = home.path().string();
    o.env["XDG_CONFIG_HOME"] = (home / "xdg").string();
    o.env["APPDATA"] = std::nullopt;
    o.env["LOCALAPPDATA"] = std::nullopt;
    o.env["DISPLAY"] = std::nullopt;
    o.env["WAYLAND_DISPLAY"] = std::nullopt;
    o.env["NEBU_BRIDGE_RENDERER"] = std::nullopt;
    o.env["NEBU_BRIDGE_LOG"] = std::nullopt;
    o.env["TMPDIR"] = (work / "tmp").string();
    o.cwd = work.path().string();
    std::filesystem::create_directories(work / "tmp");
    return o;
  }

  // A copy of the executable in its own folder (its launch folder and the
  // place of the portable settings file); `settings` written beside it when
  // not empty.
  std::filesystem::path place_exe(const std::string& settings = "") {
    const auto dir = work / "app";
    std::filesystem::create_directories(dir);
    const auto exe = dir / "nebu-bridge-customer";
    // A hard link where the folders share a file system (the executable's
    // path names the link's folder all the same), else a copy.
    std::error_code ec;
    std::filesystem::remove(exe, ec);
    std::filesystem::create_hard_link(kBuiltExe, exe, ec);
    if (ec) std::filesystem::copy_file(kBuiltExe, exe);
    if (!settings.empty()) write_file(dir / "nebu-bridge.json", settings);
    return exe;
  }

  ChildResult run(const std::filesystem::path& exe, std::vector<std::string> args, ChildOptions o) {
    args.insert(args.begin(), exe.string());
    return run_child(args, o);
  }
  ChildResult run(std::vector<std::string> args) { return run(kBuiltExe, std::move(args), options()); }

  // Every entry below `dir`, as relative paths (for "nothing was written").
  static std::vector<std::string> entries(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) return out;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir))
      out.push_back(std::filesystem::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

}  // namespace nebu::testing
