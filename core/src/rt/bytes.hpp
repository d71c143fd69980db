#pragma once
// The byte buffer of the data path: a std::vector whose growth does not
// zero-fill. Buffers that a read is about to fill (a local read of 32 KiB, a
// WebSocket message) are sized first and written next; clearing them in
// between cost a memset of every byte that passed through.
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace nebu::rt {

// std::allocator, except that value-initialisation (what resize() and the
// size constructor ask for) leaves the bytes as they are.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() noexcept = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

template <class T, class U>
bool operator==(const DefaultInitAllocator<T>&, const DefaultInitAllocator<U>&) noexcept {
  return true;
}

using ByteBuffer = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

// A copy of `bytes` made with one memcpy (constructing a ByteBuffer from a
// range would copy byte by byte: the library only uses memcpy for its own
// allocator).
inline ByteBuffer copy_bytes(std::span<const std::uint8_t> bytes) {
  ByteBuffer out(bytes.size());
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

}  // namespace nebu::rt
