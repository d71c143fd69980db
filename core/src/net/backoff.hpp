#pragma once
// The reconnect delay: doubles per failed attempt up to a cap, with jitter.
#include <chrono>
#include <cstdint>

namespace nebu::net {

// base × 2^min(attempt, 6), capped, times a random factor in [0.5, 1.0).
struct Backoff {
  std::chrono::nanoseconds base{0};
  std::chrono::nanoseconds cap{0};
  std::uint32_t attempt = 0;  // delays handed out; saturates at its maximum

  std::chrono::nanoseconds next_delay();
};

// A uniform 64-bit random number from this thread's generator: a
// std::mt19937_64 per thread, seeded from OpenSSL's CSPRNG (RAND_bytes, which
// the operating system's secure source feeds), or from std::random_device
// (/dev/urandom with libstdc++) should RAND_bytes fail.
std::uint64_t random_u64();

}  // namespace nebu::net
