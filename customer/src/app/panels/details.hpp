#pragma once
// The rows of the collapsible "Details" grid: the diagnostic values a
// technician asks for on the phone, in a fixed order.
#include <string>
#include <string_view>
#include <vector>

#include "status/status.hpp"

namespace nebu::app {

struct DetailRow {
  std::string_view label;
  std::string value;

  bool operator==(const DetailRow&) const = default;
};

// "{state word} {adb_message}", trimmed: an empty message leaves the word.
std::string adb_detail_text(const customer::SessionStatus& status);

// Relay, Token source, ADB, ADB version, Streams opened, Tools folder,
// Config file, Log file, UI font (`ui_font`: the window's font summary).
std::vector<DetailRow> details_rows(const customer::SessionStatus& status, std::string_view ui_font);

}  // namespace nebu::app
