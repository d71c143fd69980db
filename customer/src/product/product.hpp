#pragma once
// The product's name and version: the version text, the error box captions
// and the first line of the reports.
#include <string>
#include <string_view>

namespace nebu::app {

inline constexpr std::string_view kProductName = "TARNO ADB ZOLT";
inline constexpr std::string_view kProductVersion = "0.1.0";

// "TARNO ADB ZOLT 0.1.0".
inline std::string version_text() {
  std::string s(kProductName);
  s += ' ';
  s += kProductVersion;
  return s;
}

}  // namespace nebu::app
