#include "rt/bytes.hpp"

#include <mutex>
#include <new>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define NEBU_POOL_POISON 1
#endif
#endif

namespace nebu::rt::detail {

namespace {

struct FramePool {
  std::mutex m;
  std::vector<void*> idle;
  FramePool() { idle.reserve(FRAME_BLOCKS_KEPT); }
};

// Never destroyed: buffers may still be given back while the process ends.
FramePool& pool() {
  static FramePool* p = new FramePool;
  return *p;
}

}  // namespace

void* take_frame_block() {
  auto& p = pool();
  {
    std::lock_guard lk(p.m);
    if (!p.idle.empty()) {
      void* b = p.idle.back();
      p.idle.pop_back();
#ifdef NEBU_POOL_POISON
      ASAN_UNPOISON_MEMORY_REGION(b, FRAME_BLOCK_BYTES);
#endif
      return b;
    }
  }
  return ::operator new(FRAME_BLOCK_BYTES);
}

void give_frame_block(void* b) noexcept {
  auto& p = pool();
  {
    std::lock_guard lk(p.m);
    if (p.idle.size() < FRAME_BLOCKS_KEPT) {
      // An idle block is off limits, as freed memory would be.
#ifdef NEBU_POOL_POISON
      ASAN_POISON_MEMORY_REGION(b, FRAME_BLOCK_BYTES);
#endif
      p.idle.push_back(b);
      return;
    }
  }
  ::operator delete(b);
}

std::size_t idle_frame_blocks() {
  auto& p = pool();
  std::lock_guard lk(p.m);
  return p.idle.size();
}

}  // namespace nebu::rt::detail
