#pragma once
// The debug form of a duration, as it appears in log fields and messages:
// 10s, 2s, 1.5s, 500ms, 125.003s, 1.25µs, 7ns, 0ns.
//
// The largest unit that is at least 1 is used (s, ms, µs, ns); the fraction
// below it is written with as many digits as it needs and no trailing zeros.
#include <chrono>
#include <cstdint>
#include <string>

namespace nebu::rt {

inline std::string duration_debug(std::chrono::nanoseconds d) {
  const std::int64_t total = d.count() < 0 ? 0 : d.count();
  const std::uint64_t ns = static_cast<std::uint64_t>(total);
  const std::uint64_t secs = ns / 1'000'000'000u;
  const std::uint64_t sub = ns % 1'000'000'000u;

  // integer part, fractional part, the fraction's first digit's weight, unit
  auto format = [](std::uint64_t whole, std::uint64_t frac, std::uint64_t divisor, const char* unit) {
    std::string out = std::to_string(whole);
    if (frac > 0) {
      out += '.';
      while (frac > 0 && divisor > 0) {
        out += static_cast<char>('0' + frac / divisor);
        frac %= divisor;
        divisor /= 10;
      }
    }
    out += unit;
    return out;
  };

  if (secs > 0) return format(secs, sub, 100'000'000u, "s");
  if (sub >= 1'000'000u) return format(sub / 1'000'000u, sub % 1'000'000u, 100'000u, "ms");
  if (sub >= 1'000u) return format(sub / 1'000u, sub % 1'000u, 100u, "\xC2\xB5s");
  return format(sub, 0, 1, "ns");
}

}  // namespace nebu::rt
