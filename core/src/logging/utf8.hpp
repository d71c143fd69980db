#pragma once
// UTF-8 checks for texts that come from outside (environment, libraries).
#include <string>
#include <string_view>

namespace nebu::logging {

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace nebu::logging
