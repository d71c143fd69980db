#include "app/panels/text_fit.hpp"

#include <cstddef>
#include <vector>

namespace nebu::app {

namespace {

constexpr std::string_view kEllipsis = "…";

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string fit_with_ellipsis(std::string_view text, float max_width, const MeasureText& measure) {
  if (measure(text) <= max_width) return std::string(text);
  // The places where the text may be cut: between code points.
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!is_continuation(text[i])) cuts.push_back(i);
  auto with_ellipsis = [&](std::size_t len) {
    std::string s(text.substr(0, len));
    s += kEllipsis;
    return s;
  };
  // Widths grow with the length of the start, so the longest start that
  // fits is found by halving; cuts[0] (the empty start) always counts.
  std::size_t lo = 0, hi = cuts.size() - 1;
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo + 1) / 2;
    if (measure(with_ellipsis(cuts[mid])) <= max_width) lo = mid;
    else hi = mid - 1;
  }
  return with_ellipsis(cuts[lo]);
}

}  // namespace nebu::app
