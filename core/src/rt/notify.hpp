#pragma once
// A wake-up signal for one waiting coroutine, fed by any number of sources.
//
// `notify` (any thread) either wakes the waiter or, when nobody waits, leaves
// one permit that the next `wait` takes at once; notifications that come while
// a permit is pending merge into it. A loop that owns several sources hands
// the same Notify to each of them (queues through `Receiver::set_listener`),
// waits on it alone, and then polls its sources in its own order: one wait
// per wake-up instead of a race of several waits that all but one lose.
//
// `wait` is cancel-safe: a cancelled wait takes no permit and ends with
// operation_aborted.
#include <memory>
#include <mutex>

#include "rt/waiters.hpp"

namespace nebu::rt {

class Notify : public std::enable_shared_from_this<Notify> {
 public:
  static std::shared_ptr<Notify> make() { return std::make_shared<Notify>(); }

  void notify() {
    detail::Deferred later;
    std::lock_guard lk(m_);
    if (waiter_) {
      waiter_id_ = 0;
      detail::complete_later(later, std::move(waiter_), error_code{});
    } else {
      permit_ = true;
    }
  }

  // Returns at once when a permit is pending (taking it), else at the next
  // notify. One waiter at a time.
  asio::awaitable<void> wait() {
    auto self = shared_from_this();
    {
      std::lock_guard lk(m_);
      if (permit_) {
        permit_ = false;
        co_return;
      }
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
        [self](auto handler) {
          std::unique_lock lk(self->m_);
          if (self->permit_) {
            self->permit_ = false;
            lk.unlock();
            detail::erase_handler<error_code>(std::move(handler))->complete(error_code{});
            return;
          }
          auto id = detail::next_waiter_id();
          std::weak_ptr<Notify> weak = self;
          detail::install_cancel(handler, [weak, id] {
            if (auto s = weak.lock()) s->cancel(id);
          });
          self->waiter_id_ = id;
          self->waiter_ = detail::erase_handler<error_code>(std::move(handler));
        },
        asio::use_awaitable);
  }

 private:
  void cancel(std::uint64_t id) {
    detail::Deferred later;
    std::lock_guard lk(m_);
    if (waiter_id_ != id || !waiter_) return;
    waiter_id_ = 0;
    detail::complete_later(later, std::move(waiter_), error_code(asio::error::operation_aborted));
  }

  std::mutex m_;
  bool permit_ = false;
  std::uint64_t waiter_id_ = 0;
  std::unique_ptr<detail::ErasedHandler<error_code>> waiter_;
};

}  // namespace nebu::rt
