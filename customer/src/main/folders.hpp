#pragma once
// The folders the program works in, resolved once at start-up.
//
//   executable folder   the portable settings file, the doctor report
//   configuration       config_dir: the identity file, the lock, "logs", "usb-driver"
//   tools folder        local data folder / "platform-tools"
//
// An environment variable counts only when it is set and its value is valid
// Unicode (UTF-8 here). A variable that is set but empty is used as it is, so
// the folder becomes relative to the working directory, exactly as a user who
// cleared the variable would get from any other program.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace nebu::app {

// The value of a variable when it is set and valid Unicode.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process's environment through that rule.
std::optional<std::string> env_text(const char* name);

// First of: APPDATA/NebuBridge, XDG_CONFIG_HOME/NebuBridge,
// HOME/.config/NebuBridge, the relative "NebuBridge". Creates nothing.
std::filesystem::path config_dir();
std::filesystem::path config_dir(const EnvLookup& env);

struct Folders {
  std::filesystem::path exe_dir;
  std::filesystem::path config_dir;
  std::filesystem::path logs_dir;
  std::filesystem::path tools_dir;
};

// The parent of the executable's path; "." without a path or a parent.
std::filesystem::path exe_dir_of(const std::optional<std::filesystem::path>& exe);

// LOCALAPPDATA/NebuBridge (else the configuration folder) holds the tools.
Folders resolve_folders(const EnvLookup& env, const std::optional<std::filesystem::path>& exe);
Folders resolve_folders();

}  // namespace nebu::app
