/*
 * Validates, generates and masks token texts with functions that share no state. Generation
 * hex-encodes 16 random bytes, and the resulting 32 characters always satisfy the validity check.
 * Masking accepts any text, valid token or not, and cuts at character starts.
 */
#include "config/token.hpp"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>
#include <vector>

namespace nebu::config {

bool is_valid_token(std::string_view token) {
  if (token.size() < 16 || token.size() > 128) return false;
  for (unsigned char c : token) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

std::string generate_token() {
  std::array<std::uint8_t, 16> raw{};
  // RAND_bytes reports success only as 1; throwing on anything else keeps the zero-filled array
  // from becoming a token.
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    throw std::runtime_error("the system's secure random source failed");
  }
  return hex_lower(raw);
}

namespace {
// Byte offsets of the characters of a UTF-8 text (a stray byte counts as one
// character), so that masking never splits a character.
std::vector<std::size_t> char_starts(std::string_view s) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 || starts.empty()) starts.push_back(i);
  }
  return starts;
}
}  // namespace

std::string mask_token(std::string_view token) {
  auto starts = char_starts(token);
  // Nine characters is the smallest size at which the two kept ends leave something hidden:
  // "abcdefghi" becomes "abcd…fghi", without the "e".
  if (starts.size() < 9) return "********";
  std::string out(token.substr(0, starts[4]));
  out += "\xE2\x80\xA6";  // …
  out += token.substr(starts[starts.size() - 4]);
  return out;
}

}  // namespace nebu::config
