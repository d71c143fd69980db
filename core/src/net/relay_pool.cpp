/*
 * Builds the ordered list of relay endpoints by trimming each URL and dropping empty or repeated
 * ones. Trimming decodes UTF-8 code points from both ends, so multi-byte white space is removed
 * whole.
 */
#include "net/relay_pool.hpp"

#include <algorithm>

namespace nebu::net {

namespace {

// The White_Space characters of Unicode.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at `i` and its length; length 0 when ill-formed.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
  // Bytes are read as unsigned because plain char may be signed. The caller must pass an index
  // inside the text, and may use cp only when the returned length is not 0.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t len;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  return len;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  // From the front.
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t cp;
    std::size_t len = decode_at(s, start, cp);
    if (len == 0 || !is_unicode_space(cp)) break;
    start += len;
  }
  s.remove_prefix(start);
  // From the back: step to the start of the last code point.
  while (!s.empty()) {
    // Walks back over at most three continuation bytes. For U+3000 (E3 80 80) it takes two steps,
    // and decoding from E3 gives length 3.
    std::size_t i = s.size() - 1;
    std::size_t steps = 0;
    while (i > 0 && steps < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
      --i;
      ++steps;
    }
    char32_t cp;
    std::size_t len = decode_at(s, i, cp);
    // The decoded length must reach exactly to the end: in "A" followed by a stray 80, decoding
    // gives length 1 of 2 bytes, so trimming stops.
    if (len == 0 || i + len != s.size() || !is_unicode_space(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

RelayPool::RelayPool(std::vector<std::string> urls) {
  for (auto& u : urls) {
    std::string_view t = trim_unicode_space(u);
    if (t.empty()) continue;
    if (std::find(urls_.begin(), urls_.end(), t) != urls_.end()) continue;
    // Copies the text, since the view points into the constructor's own parameter.
    urls_.emplace_back(t);
  }
}

}  // namespace nebu::net
