#pragma once
// The portable settings file "nebu-bridge.json" next to the executable: its
// record, how it is read and how its values are cleaned. The program only
// reads this file; a missing file is the normal case.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/strict_json.hpp"
#include "rt/result.hpp"

namespace nebu::config {

// The relay used when the settings file names none. The host lies under the
// ".example" name reserved for documentation, so that an unconfigured copy of
// the program never contacts a real host.
inline constexpr std::string_view DEFAULT_RELAY_URL = "wss://relay.nebu-bridge.example";

// The domain of the sample relay addresses in the help texts and the sample
// settings file: a relay URL containing it was never filled in.
inline constexpr std::string_view PLACEHOLDER_RELAY_DOMAIN = "relay-placeholder.example";

// The sample settings file's placeholder relay host (it contains
// PLACEHOLDER_RELAY_DOMAIN).
inline constexpr std::string_view SAMPLE_RELAY_HOST = "your-relay.relay-placeholder.example";

inline constexpr std::uint16_t DEFAULT_ADB_PORT = 5037;

// The window's colour scheme. (In the file: "auto", "light", "dark".)
enum class Theme : std::uint8_t { Auto = 0, Light = 1, Dark = 2 };

// "Auto", "Light" or "Dark".
std::string_view theme_label(Theme theme);

struct PortableLoad;

struct PortableConfig {
  std::string relay_url{DEFAULT_RELAY_URL};
  std::vector<std::string> relay_urls;
  std::string token;
  std::uint16_t adb_port = DEFAULT_ADB_PORT;
  bool manage_adb = true;
  Theme theme = Theme::Auto;
  bool autostart = false;

  // The record of a missing or unusable file, before normalisation.
  static PortableConfig defaults() { return {}; }

  // Reads and cleans the file. Never fails: a missing file gives the defaults
  // and no warning; any other problem gives the defaults and the warning
  // "{path}: {error}".
  static PortableLoad load(const std::filesystem::path& path);

  // The file's text as a record (not yet normalised), or the reader's error.
  static rt::Result<PortableConfig, JsonError> parse(std::string_view text);

  // Trims the texts, fills an empty relay URL and a port of 0 with their
  // defaults, cleans the relay list and drops its consecutive repeats.
  static PortableConfig normalize(PortableConfig config);

  bool operator==(const PortableConfig&) const = default;
};

struct PortableLoad {
  PortableConfig config;
  std::optional<std::string> warning;
};

// The entries of `urls`, in order, trimmed of white space, without the empty
// ones and without the samples (those containing PLACEHOLDER_RELAY_DOMAIN).
std::vector<std::string> filter_relay_urls(std::span<const std::string> urls);

}  // namespace nebu::config
