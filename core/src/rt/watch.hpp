#pragma once
// One-value watch signal (the stop signal of a session).
//
// `WatchSender::send` replaces the value and wakes every waiter. A receiver reads
// the current value at any time and awaits a change; the last sender going away
// counts as a change for a waiter (`changed` then answers false), but the value
// a reader sees stays the last one sent.
#include <list>
#include <memory>
#include <mutex>

#include "rt/waiters.hpp"

namespace nebu::rt {

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  struct Waiter {
    std::uint64_t id;
    std::unique_ptr<ErasedHandler<error_code, bool>> done;
  };
  std::mutex m;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 0;
  std::list<Waiter> waiters;

  void wake_all(Deferred& later, bool still_open) {
    while (!waiters.empty()) {
      auto w = std::move(waiters.front());
      waiters.pop_front();
      complete_later(later, std::move(w.done), error_code{}, still_open);
    }
  }
  void cancel(std::uint64_t id) {
    Deferred later;
    std::lock_guard lk(m);
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (it->id == id) {
        auto w = std::move(*it);
        waiters.erase(it);
        complete_later(later, std::move(w.done), error_code(asio::error::operation_aborted), false);
        return;
      }
    }
  }
};
}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  WatchSender(const WatchSender& o) : st_(o.st_) { add(); }
  WatchSender(WatchSender&& o) noexcept : st_(std::move(o.st_)) {}
  WatchSender& operator=(WatchSender o) noexcept {
    reset();
    st_ = std::move(o.st_);
    return *this;
  }
  ~WatchSender() { reset(); }

  void send(T v) {
    if (!st_) return;
    detail::Deferred later;
    std::lock_guard lk(st_->m);
    st_->value = std::move(v);
    ++st_->version;
    st_->wake_all(later, true);
  }

  void reset() {
    if (!st_) return;
    {
      detail::Deferred later;
      std::lock_guard lk(st_->m);
      if (--st_->senders == 0) st_->wake_all(later, false);
    }
    st_.reset();
  }

  explicit operator bool() const { return st_ != nullptr; }

  WatchReceiver<T> subscribe() const;

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) { add(); }
  void add() {
    if (st_) {
      std::lock_guard lk(st_->m);
      ++st_->senders;
    }
  }
  std::shared_ptr<detail::WatchState<T>> st_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;

  // The current value (the last one sent, also after every sender is gone).
  T value() const {
    std::lock_guard lk(st_->m);
    return st_->value;
  }

  // Marks the current value as seen and returns it.
  T borrow_and_update() {
    std::lock_guard lk(st_->m);
    seen_ = st_->version;
    return st_->value;
  }

  // Waits until a value newer than the last one seen by this receiver is sent
  // (answers true) or every sender is gone (answers false, at once when that
  // has already happened).
  asio::awaitable<bool> changed() {
    auto st = st_;
    bool open = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code, bool)>(
        [st, seen = seen_](auto handler) {
          std::unique_lock lk(st->m);
          if (st->version != seen || st->senders == 0) {
            bool open = st->version != seen;
            lk.unlock();
            detail::erase_handler<error_code, bool>(std::move(handler))->complete(error_code{}, open);
            return;
          }
          auto id = detail::next_waiter_id();
          std::weak_ptr<detail::WatchState<T>> weak = st;
          detail::install_cancel(handler, [weak, id] {
            if (auto s = weak.lock()) s->cancel(id);
          });
          st->waiters.push_back({id, detail::erase_handler<error_code, bool>(std::move(handler))});
        },
        asio::use_awaitable);
    {
      std::lock_guard lk(st->m);
      seen_ = st->version;
    }
    co_return open;
  }

 private:
  friend class WatchSender<T>;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U);
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {
    seen_ = st_->version;
  }
  std::shared_ptr<detail::WatchState<T>> st_;
  std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lk(st_->m);
  WatchReceiver<T> r;
  r.st_ = st_;
  r.seen_ = st_->version;
  return r;
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(st), WatchReceiver<T>(st)};
}

}  // namespace nebu::rt
