/*
 * Composes the program's folders from an environment lookup and the executable's path. Both are
 * passed in, and the overloads without arguments plug in the real process. Paths are only put
 * together here; nothing is created or checked for existence.
 */
#include "main/folders.hpp"

#include "config/utf8.hpp"
#include "platform/platform.hpp"

namespace nebu::app {

namespace {
constexpr const char* kAppFolder = "NebuBridge";
}

std::optional<std::string> env_text(const char* name) {
  auto v = platform::get_env(name);
  if (!v || !config::utf8::is_valid(*v)) return std::nullopt;
  return v;
}

std::filesystem::path config_dir(const EnvLookup& env) {
  // The order holds on every platform: APPDATA set on Linux wins over XDG_CONFIG_HOME.
  if (auto v = env("APPDATA")) return std::filesystem::path(*v) / kAppFolder;
  if (auto v = env("XDG_CONFIG_HOME")) return std::filesystem::path(*v) / kAppFolder;
  if (auto v = env("HOME")) return std::filesystem::path(*v) / ".config" / kAppFolder;
  return std::filesystem::path(kAppFolder);
}

std::filesystem::path config_dir() { return config_dir(env_text); }

std::filesystem::path exe_dir_of(const std::optional<std::filesystem::path>& exe) {
  if (!exe || !exe->has_parent_path()) return ".";
  return exe->parent_path();
}

Folders resolve_folders(const EnvLookup& env, const std::optional<std::filesystem::path>& exe) {
  Folders f;
  f.exe_dir = exe_dir_of(exe);
  f.config_dir = config_dir(env);
  f.logs_dir = f.config_dir / "logs";
  // Without LOCALAPPDATA the tools sit beside the logs: with only HOME=/home/u they go to
  // /home/u/.config/NebuBridge/platform-tools.
  const std::filesystem::path local_data =
      env("LOCALAPPDATA") ? std::filesystem::path(*env("LOCALAPPDATA")) / kAppFolder : f.config_dir;
  f.tools_dir = local_data / "platform-tools";
  return f;
}

Folders resolve_folders() { return resolve_folders(env_text, platform::current_exe()); }

}  // namespace nebu::app
