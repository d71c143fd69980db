/*
 * Decodes, encodes, validates and trims UTF-8 one code point at a time, without shared state. The
 * strict forward decoder is the base: validation repeats it, and the backward decoder only locates
 * a lead byte and then calls it, so both directions accept the same sequences.
 */
#include "config/utf8.hpp"

namespace nebu::config::utf8 {

std::optional<Decoded> decode_first(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return Decoded{b0, 1};
  std::size_t length = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;  // a continuation byte, an overlong lead or beyond U+10FFFF
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // The lead byte alone cannot rule these out: E0 80 80 decodes to 0, below its minimum 0x800; ED
  // A0 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{cp, length};
}

std::optional<Decoded> decode_last(std::string_view text) {
  // A sequence is at most 4 bytes: find its lead byte, then decode forward.
  for (std::size_t back = 1; back <= 4 && back <= text.size(); ++back) {
    const auto b = static_cast<unsigned char>(text[text.size() - back]);
    if ((b & 0xC0) == 0x80) continue;
    auto d = decode_first(text.substr(text.size() - back));
    // The sequence must reach exactly to the end. In C3 A9 80 the lead is found at back = 3 but
    // decodes to length 2, so the last byte is a stray and there is no result.
    if (d && d->length == back) return d;
    return std::nullopt;
  }
  return std::nullopt;
}

bool is_valid(std::string_view text) {
  while (!text.empty()) {
    auto d = decode_first(text);
    if (!d) return false;
    text.remove_prefix(d->length);
  }
  return true;
}

// The caller must pass a valid code point, since surrogates and values above 0x10FFFF are not
// checked here. Example: 0x20AC becomes E2 82 AC.
void append(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The result is a view into the caller's text. An ill-formed byte ends the trimming on its side,
// because decoding then yields nothing.
std::string_view trim(std::string_view text) {
  while (auto d = decode_first(text)) {
    if (!is_white_space(d->code_point)) break;
    text.remove_prefix(d->length);
  }
  while (auto d = decode_last(text)) {
    if (!is_white_space(d->code_point)) break;
    text.remove_suffix(d->length);
  }
  return text;
}

}  // namespace nebu::config::utf8
