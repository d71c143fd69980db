/*
 * Works out the capped delay in integers, advances the attempt count, then shortens the delay by a
 * draw from the calling thread's own generator, which needs no lock.
 */
#include "net/backoff.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <limits>
#include <random>

namespace nebu::net {

namespace {

std::mt19937_64 make_generator() {
  std::array<std::uint32_t, 16> seed{};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), static_cast<int>(sizeof seed)) != 1) {
    std::random_device dev;  // reads /dev/urandom with libstdc++ on Linux
    for (auto& s : seed) s = dev();
  }
  std::seed_seq seq(seed.begin(), seed.end());
  return std::mt19937_64(seq);
}

}  // namespace

std::uint64_t random_u64() {
  thread_local std::mt19937_64 gen = make_generator();
  return gen();
}

std::chrono::nanoseconds Backoff::next_delay() {
  using std::chrono::nanoseconds;
  // Past 6 the factor stays at 64, which also keeps the shift below the width of the type.
  const unsigned n = std::min<std::uint32_t>(attempt, 6);
  const std::int64_t b = std::max<std::int64_t>(base.count(), 0);
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // base × 2^n; a product that does not fit is larger than any cap.
  std::int64_t d = b > (max >> n) ? max : (b << n);
  // A negative cap counts as zero. With base 1 s, attempt 3 and cap 5 s, 8 s becomes 5 s and the
  // result lies between 2.5 s and 5 s.
  d = std::min<std::int64_t>(d, std::max<std::int64_t>(cap.count(), 0));
  if (attempt != std::numeric_limits<std::uint32_t>::max()) ++attempt;

  const std::uint64_t r = random_u64();
  // The top 53 bits fit a double exactly, so u stays below 1.
  const double u = static_cast<double>(r >> 11) * 0x1.0p-53;
  const double factor = 0.5 + 0.5 * u;
  const double secs = static_cast<double>(d / 1'000'000'000) + static_cast<double>(d % 1'000'000'000) / 1e9;
  const double out_ns = secs * factor * 1e9;
  if (out_ns >= static_cast<double>(max)) return nanoseconds(max);
  return nanoseconds(static_cast<std::int64_t>(out_ns));
}

}  // namespace nebu::net
