#pragma once
// Internal to the ws module: WebSocket masking, byte i of a frame's payload
// XORed with key[i % 4]. Our own frames (ws_core.hpp) and Beast's (the
// replacement in beast_build.cpp) both go through it.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nebu::ws {

// out[i] = in[i] ^ key[(offset + i) % 4]; `out` may be `in`. 32 bytes a step
// (the compiler's vector types; two SSE registers where AVX is not enabled),
// where a byte loop is not vectorised.
inline void mask_copy(std::uint8_t* out, const std::uint8_t* in, std::size_t n, const std::uint8_t key[4],
                      std::size_t offset) {
  typedef std::uint8_t v32 __attribute__((vector_size(32)));
  std::uint8_t k[32];
  for (std::size_t i = 0; i < 32; ++i) k[i] = key[(offset + i) & 3];
  v32 kv;
  std::memcpy(&kv, k, 32);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    v32 v;
    std::memcpy(&v, in + i, 32);
    v ^= kv;
    std::memcpy(out + i, &v, 32);
  }
  for (; i < n; ++i) out[i] = in[i] ^ k[i & 31];
}

}  // namespace nebu::ws
