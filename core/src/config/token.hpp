#pragma once
// The customer token: its rules, its generation and its masked form.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace nebu::config {

// 16 to 128 bytes, each an ASCII letter, digit, "_" or "-".
bool is_valid_token(std::string_view token);

// 16 bytes from OpenSSL's CSPRNG as 32 lower-case hexadecimal digits.
std::string generate_token();

std::string hex_lower(std::span<const std::uint8_t> bytes);

// A token of 9 or more characters as its first 4 characters, "…" and its last
// 4; a shorter one as "********". Counts characters, not bytes.
std::string mask_token(std::string_view token);

}  // namespace nebu::config
