#pragma once
// The operating-system services the window launcher needs, until the
// platform interface (core/src/platform) carries them; this file then goes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "rt/result.hpp"

namespace nebu::app::launch_os {

std::optional<std::filesystem::path> current_exe();
std::uint32_t current_pid();
std::filesystem::path temp_dir();
// nullopt when unset; a set but empty variable is "".
std::optional<std::string> get_env(const char* name);
void set_env(const char* name, const std::string& value);
// Starts `program` with `args`, every standard stream on the null device,
// without waiting for it: its process id, or the system's error text.
rt::Result<std::uint32_t, std::string> spawn_detached(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args);
// A remote desktop session (Windows: SM_REMOTESESSION; here SSH_CONNECTION
// or XRDP_SESSION is set).
bool is_remote_session();
// Adds a folder to the library search path (Windows: SetDllDirectoryW;
// nothing to do here). The result is not reported.
void add_dll_directory(const std::filesystem::path& folder);

}  // namespace nebu::app::launch_os
