#pragma once
// The byte buffer of the data path: a std::vector whose growth does not
// zero-fill. Buffers that a read is about to fill (a local read of 32 KiB, a
// WebSocket message) are sized first and written next; clearing them in
// between cost a memset of every byte that passed through.
//
// Blocks of one tunnel frame's size are recycled: every frame that crosses
// the tunnel takes one and gives it back a moment later, usually on another
// thread. Through malloc that meant a trip through its bins per frame and,
// as its heaps shrank and grew again, page faults on fresh memory.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace nebu::rt {

// std::allocator, except that value-initialisation (what resize() and the
// size constructor ask for) leaves the bytes as they are.
namespace detail {

// The size class that is recycled: a frame with a full 32 KiB payload and
// its headers, however the buffer was sized (a local read, a WebSocket
// message reservation). Smaller and larger requests go to the heap.
inline constexpr std::size_t FRAME_BLOCK_MIN = 32 * 1024;
inline constexpr std::size_t FRAME_BLOCK_BYTES = 32 * 1024 + 1024;
// At most this many idle blocks are kept (about 4 MiB).
inline constexpr std::size_t FRAME_BLOCKS_KEPT = 128;

void* take_frame_block();
void give_frame_block(void* p) noexcept;
std::size_t idle_frame_blocks();

inline bool is_frame_block(std::size_t bytes) { return bytes >= FRAME_BLOCK_MIN && bytes <= FRAME_BLOCK_BYTES; }

}  // namespace detail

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

  T* allocate(std::size_t n) {
    if (detail::is_frame_block(n * sizeof(T))) return static_cast<T*>(detail::take_frame_block());
    return std::allocator<T>::allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (detail::is_frame_block(n * sizeof(T))) return detail::give_frame_block(p);
    std::allocator<T>::deallocate(p, n);
  }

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
