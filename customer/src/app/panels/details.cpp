/*
 * Turns one status snapshot into label and value pairs; the values are copies, so the rows stay
 * usable after the snapshot is gone.
 */
#include "app/panels/details.hpp"

#include <fmt/format.h>

#include "config/utf8.hpp"

namespace nebu::app {

std::string adb_detail_text(const customer::SessionStatus& status) {
  // With an empty message the format leaves a space after the state name, which the trim then
  // removes.
  auto text = fmt::format("{} {}", customer::adb_state_name(status.adb_state), status.adb_message);
  return std::string(config::utf8::trim(text));
}

std::vector<DetailRow> details_rows(const customer::SessionStatus& status, std::string_view ui_font) {
  return {
      {"Relay", status.relay_url},
      {"Token source", status.token_source_text},
      {"ADB", adb_detail_text(status)},
      {"ADB version", status.tools_version},
      {"Streams opened", fmt::format("{}", status.streams_opened)},
      {"Tools folder", status.tools_dir},
      {"Config file", status.config_path},
      {"Log file", status.log_path},
      {"UI font", std::string(ui_font)},
  };
}

}  // namespace nebu::app
