#pragma once
// The identity file "config.json" in the configuration folder: the PC's
// lasting customer token, when it was made and the relay last used.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "config/strict_json.hpp"
#include "rt/result.hpp"

namespace nebu::config {

struct Identity {
  std::string token;
  std::string created_utc;     // RFC 3339, UTC, "+00:00"
  std::string last_relay_url;  // for people reading the file; never read back

  // The file's text as a record, or the reader's error. `token` is required;
  // the other two default to empty texts.
  static rt::Result<Identity, JsonError> parse(std::string_view text);

  // The identity in `path` when it is readable and holds a valid token;
  // otherwise a new one, saved there (failures ignored). A file that reads
  // but does not parse or holds an invalid token is first renamed to
  // "{stem}.json.bad". Never fails and logs nothing.
  static Identity load_or_create(const std::filesystem::path& path);

  // Writes the file format through `write_atomic`.
  static std::error_code save(const Identity& identity, const std::filesystem::path& path);

  bool operator==(const Identity&) const = default;
};

// The file's text: "{", one line per key in the order token, created_utc,
// last_relay_url, "}" and no final line break.
std::string identity_file_text(const Identity& identity);

// RFC 3339 in UTC with the offset "+00:00": "2024-05-01T12:34:56.789+00:00".
// The fraction is left out at zero, otherwise it has 3, 6 or 9 digits, the
// fewest that state the nanoseconds exactly.
std::string rfc3339_utc(std::chrono::sys_time<std::chrono::nanoseconds> time);

// The current time in that form.
std::string now_rfc3339_utc();

}  // namespace nebu::config
