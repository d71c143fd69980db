#pragma once
// The few UTF-8 helpers the settings code needs.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nebu::config::utf8 {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid(std::string_view text);

// The code point at the start of `text` and its length in bytes, or nullopt
// when `text` does not start with a well-formed sequence.
struct Decoded {
  std::uint32_t code_point;
  std::size_t length;
};
std::optional<Decoded> decode_first(std::string_view text);
// The same for the code point that ends `text`.
std::optional<Decoded> decode_last(std::string_view text);

void append(std::string& out, std::uint32_t code_point);

// Unicode White_Space (not only ASCII blanks).
bool is_white_space(std::uint32_t code_point);

// `text` without leading and trailing Unicode white space.
std::string_view trim(std::string_view text);

}  // namespace nebu::config::utf8
