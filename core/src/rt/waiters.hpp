#pragma once
// Type-erased completion of a coroutine that waits on a condition guarded by a
// mutex of our own (queues, watches, task ends).
//
// Rules that keep a waiter safe against cancellation on another thread:
// - a waiter is completed exactly once, by whoever removes it from its list
//   while holding the owner's mutex;
// - completion is always posted to the handler's own executor, and the
//   handler's cancellation slot is cleared there, right before the handler
//   runs, so it never races with an emit on that executor;
// - it is posted as a continuation (`defer`): completed from a worker of the
//   same runtime, the waiter runs on that thread once the current handler
//   returns, instead of waking the other worker for every hand-over (on the
//   tunnel's data path that wake-up was a large part of the cost).
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "rt/asio.hpp"

namespace nebu::rt::detail {

template <class... Args>
struct ErasedHandler {
  virtual ~ErasedHandler() = default;
  virtual void complete(Args... args) = 0;
};

template <class Handler, class... Args>
struct ErasedHandlerImpl final : ErasedHandler<Args...> {
  Handler handler;
  explicit ErasedHandlerImpl(Handler&& h) : handler(std::move(h)) {}
  void complete(Args... args) override {
    auto ex = asio::get_associated_executor(handler, asio::system_executor());
    asio::defer(ex, [h = std::move(handler), ... a = std::move(args)]() mutable {
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(std::move(a)...);
    });
  }
};

template <class... Args, class Handler>
std::unique_ptr<ErasedHandler<Args...>> erase_handler(Handler&& h) {
  return std::make_unique<ErasedHandlerImpl<std::decay_t<Handler>, Args...>>(std::forward<Handler>(h));
}

// Installs `on_cancel(id)` in the handler's cancellation slot, if it has one.
// The owner looks the id up under its mutex and completes the waiter with an
// error when it is still waiting.
template <class Handler, class OnCancel>
void install_cancel(Handler& h, OnCancel on_cancel) {
  auto slot = asio::get_associated_cancellation_slot(h);
  if (slot.is_connected()) {
    slot.assign([on_cancel = std::move(on_cancel)](asio::cancellation_type type) mutable {
      if (type != asio::cancellation_type::none) on_cancel();
    });
  }
}

// Work collected while an owner's mutex is held and run once it is released:
// declare it before the lock guard. Completing a handler can destroy it at
// once (a runtime that is shutting down drops posted work), and destroying a
// coroutine may drop a sender or receiver of the same owner, which takes the
// same mutex again.
class Deferred {
 public:
  Deferred() = default;
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  ~Deferred() {
    for (auto& f : fns_) f->run();
  }
  template <class F>
  void add(F&& f) {
    fns_.push_back(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f)));
  }

 private:
  struct Fn {
    virtual ~Fn() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Impl final : Fn {
    F f;
    explicit Impl(F&& x) : f(std::move(x)) {}
    void run() override { f(); }
  };
  std::vector<std::unique_ptr<Fn>> fns_;
};

// Completes `h` with `args` once the Deferred runs.
template <class H, class... Args>
void complete_later(Deferred& later, std::unique_ptr<H> h, Args... args) {
  later.add([h = std::move(h), ... a = std::move(args)]() mutable { h->complete(std::move(a)...); });
}

inline std::uint64_t next_waiter_id() {
  static std::atomic<std::uint64_t> ids{1};
  return ids.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace nebu::rt::detail
