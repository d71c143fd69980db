/*
 * Merges the portable settings file and the identity file into one Settings value. load takes
 * everything except the fallback token from the portable record, whose normalisation guarantees a
 * non-empty primary relay and a non-zero port; save_identity writes the token and primary relay
 * back.
 */
#include "config/settings.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "config/files.hpp"
#include "config/identity.hpp"
#include "config/token.hpp"

namespace nebu::config {

std::string_view token_source_label(TokenSource source) {
  switch (source) {
    case TokenSource::PortableFile: return "nebu-bridge.json";
    case TokenSource::IdentityFile: break;
  }
  return "%APPDATA%\\NebuBridge";
}

Settings Settings::load(const std::filesystem::path& exe_dir, const std::filesystem::path& config_dir) {
  Settings s;
  s.config_path = exe_dir / PORTABLE_FILE_NAME;
  s.identity_path = config_dir / IDENTITY_FILE_NAME;

  auto [portable, warning] = PortableConfig::load(s.config_path);
  // Loaded even when the portable token wins, so the identity file exists either way.
  const Identity identity = Identity::load_or_create(s.identity_path);
  if (warning) s.warnings.push_back(fmt::format("could not parse {}; using defaults", *warning));

  if (is_valid_token(portable.token)) {
    s.token = portable.token;
    s.token_source = TokenSource::PortableFile;
  } else {
    s.token = identity.token;
    s.token_source = TokenSource::IdentityFile;
  }

  s.relay_url = portable.relay_url;
  s.relay_urls.push_back(portable.relay_url);
  for (auto& url : portable.relay_urls) {
    // normalize dropped adjacent repeats only, so the whole list is searched. Primary A with the
    // list B, A, B gives A, B.
    if (std::find(s.relay_urls.begin(), s.relay_urls.end(), url) == s.relay_urls.end()) {
      s.relay_urls.push_back(std::move(url));
    }
  }

  s.adb_port = portable.adb_port;
  s.manage_adb = portable.manage_adb;
  s.autostart = portable.autostart;
  s.theme = portable.theme;
  return s;
}

void Settings::save_identity(const Settings& settings) {
  Identity next{settings.token, "", settings.relay_url};
  // The old file is read before it is overwritten; if that fails, created_utc is still empty below
  // and becomes the current time.
  if (auto text = read_text_file(settings.identity_path)) {
    if (auto parsed = Identity::parse(text.value())) next.created_utc = std::move(parsed->created_utc);
  }
  if (next.created_utc.empty()) next.created_utc = now_rfc3339_utc();
  (void)Identity::save(next, settings.identity_path);
}

}  // namespace nebu::config
