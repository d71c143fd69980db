#pragma once
// Making a relay endpoint URL: join_url(relay, "bridge") + "?token=" +
// percent_encode(token).
#include <string>
#include <string_view>

namespace nebu::net {

// Each byte of the text other than A-Z a-z 0-9 - . _ ~ as %XX (upper-case
// hexadecimal).
std::string percent_encode(std::string_view text);

// The base without its trailing "/"s, one "/", the path without its leading
// "/"s. Nothing else is changed.
std::string join_url(std::string_view base, std::string_view path);

}  // namespace nebu::net
