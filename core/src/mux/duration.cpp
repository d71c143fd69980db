#include "mux/duration.hpp"

#include <cstdint>

namespace nebu::mux {

namespace {

// `whole` then, when `frac` (out of `scale`) is not zero, a point and the
// fraction's digits without trailing zeros; then the unit.
std::string with_fraction(std::uint64_t whole, std::uint64_t frac, std::uint64_t scale, const char* unit) {
  std::string out = std::to_string(whole);
  if (frac != 0) {
    out += '.';
    for (std::uint64_t div = scale / 10; div > 0 && frac > 0; div /= 10) {
      out += static_cast<char>('0' + frac / div);
      frac %= div;
    }
  }
  out += unit;
  return out;
}

}  // namespace

std::string duration_debug(std::chrono::nanoseconds d) {
  const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  constexpr std::uint64_t kSec = 1'000'000'000, kMs = 1'000'000, kUs = 1'000;
  if (ns >= kSec) return with_fraction(ns / kSec, ns % kSec, kSec, "s");
  if (ns >= kMs) return with_fraction(ns / kMs, ns % kMs, kMs, "ms");
  if (ns >= kUs) return with_fraction(ns / kUs, ns % kUs, kUs, "\xC2\xB5s");
  return std::to_string(ns) + "ns";
}

}  // namespace nebu::mux
