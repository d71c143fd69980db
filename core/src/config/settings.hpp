#pragma once
// The effective settings: what the rest of the program sees of its
// configuration, built once at start-up from the portable settings file and
// the identity file. A plain value, copied whole wherever it is needed.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/portable.hpp"

namespace nebu::config {

inline constexpr std::string_view PORTABLE_FILE_NAME = "nebu-bridge.json";
inline constexpr std::string_view IDENTITY_FILE_NAME = "config.json";

// Where the customer token came from.
enum class TokenSource : std::uint8_t { PortableFile = 0, IdentityFile = 1 };

// "nebu-bridge.json" or "%APPDATA%\NebuBridge", the names the window and the
// reports give the token's origin.
std::string_view token_source_label(TokenSource source);

struct Settings {
  std::string relay_url;                // the primary relay; never empty
  std::vector<std::string> relay_urls;  // the primary first, no two equal; never empty
  std::string token;                    // always valid by is_valid_token
  std::filesystem::path config_path;    // the portable settings file
  std::filesystem::path identity_path;  // the identity file
  std::vector<std::string> warnings;    // problems found while loading, to be logged
  std::uint16_t adb_port = DEFAULT_ADB_PORT;
  TokenSource token_source = TokenSource::IdentityFile;
  bool manage_adb = true;
  bool autostart = false;
  Theme theme = Theme::Auto;

  // Reads "nebu-bridge.json" in `exe_dir` and "config.json" in `config_dir`
  // (creating or replacing the latter when it is missing or broken). Never fails.
  static Settings load(const std::filesystem::path& exe_dir, const std::filesystem::path& config_dir);

  // Rewrites the identity file with the token in use and the primary relay,
  // keeping the file's `created_utc` when it has one. Failures are ignored.
  static void save_identity(const Settings& settings);
};

}  // namespace nebu::config
