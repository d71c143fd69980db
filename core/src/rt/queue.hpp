#pragma once
// Bounded FIFO queue: many senders, one receiver.
//
// - `Sender::send` waits for room; it answers false once the receiver is gone.
// - `Sender::try_send` answers Ok, Full or Closed at once.
// - `Sender::wait_room` waits until a value would fit (or the receiver is
//   gone) without queuing one: with `try_send` after it, a sender can race
//   the wait for room against a deadline and lose nothing when it gives up.
// - `Receiver::recv` yields values until every sender is gone and the queue is
//   drained; only then does it answer "closed" (nullopt).
// - Senders are counted handles: dropping the last one closes the queue for the
//   receiver. Dropping the receiver closes it for the senders (waiting senders
//   wake up with false, buffered values are dropped).
//
// In a race against another event (awaitable operators), wait with
// `Receiver::wait_ready` and then take with `try_recv`: a racing `recv` can be
// handed a value in the same turn as the other branch wins, and the group then
// discards it. A loop over several sources can instead give each the same
// `Notify` (`Receiver::set_listener`), wait on that, and poll with `try_recv`.
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/notify.hpp"
#include "rt/waiters.hpp"

namespace nebu::rt {

enum class TrySend { Ok, Full, Closed };
enum class TryRecv { Value, Empty, Closed };

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct QueueState : std::enable_shared_from_this<QueueState<T>> {
  explicit QueueState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  struct SendWaiter {
    std::uint64_t id;
    T value;
    std::unique_ptr<ErasedHandler<error_code, bool>> done;
  };

  std::mutex m;
  const std::size_t capacity;
  std::deque<T> buf;
  std::list<SendWaiter> send_waiters;
  struct RoomWaiter {
    std::uint64_t id;
    std::unique_ptr<ErasedHandler<error_code>> done;
  };
  std::list<RoomWaiter> room_waiters;
  std::size_t senders = 0;
  bool receiver_alive = true;
  // At most one receiver-side waiter: either a recv (wants a value) or a
  // readiness wait (wants to know that a value or the end is there).
  std::uint64_t recv_id = 0;
  bool recv_wants_value = false;
  std::unique_ptr<ErasedHandler<error_code, std::optional<T>>> recv_done;
  std::unique_ptr<ErasedHandler<error_code>> ready_done;
  // Told whenever a value or the end becomes visible to the receiver.
  std::shared_ptr<Notify> listener;

  bool closed_for_receiver() const { return senders == 0; }
  bool has_room() const { return buf.size() < capacity && send_waiters.empty(); }

  // Called after the receiver took a value, so there is room: moves the
  // first waiting sender's value into the buffer, and when room is still
  // left, tells those that wait for room.
  void admit_waiting_sender(Deferred& later) {
    if (!send_waiters.empty() && buf.size() < capacity) {
      auto w = std::move(send_waiters.front());
      send_waiters.pop_front();
      buf.push_back(std::move(w.value));
      complete_later(later, std::move(w.done), error_code{}, true);
    }
    if (has_room()) wake_room_waiters(later);
  }

  void wake_room_waiters(Deferred& later) {
    while (!room_waiters.empty()) {
      auto w = std::move(room_waiters.front());
      room_waiters.pop_front();
      complete_later(later, std::move(w.done), error_code{});
    }
  }

  void cancel_room_waiter(std::uint64_t id) {
    Deferred later;
    std::lock_guard lk(m);
    for (auto it = room_waiters.begin(); it != room_waiters.end(); ++it) {
      if (it->id == id) {
        auto w = std::move(*it);
        room_waiters.erase(it);
        complete_later(later, std::move(w.done), error_code(asio::error::operation_aborted));
        return;
      }
    }
  }

  // A value or the end became visible: wake the receiver-side waiter.
  // Tells the listener, once the lock is released, when a value or the end is there.
  void notify_listener(Deferred& later) {
    if (listener && (!buf.empty() || closed_for_receiver())) later.add([l = listener] { l->notify(); });
  }

  void wake_receiver(Deferred& later) {
    notify_listener(later);
    if (recv_done) {
      if (!buf.empty()) {
        auto v = std::move(buf.front());
        buf.pop_front();
        admit_waiting_sender(later);
        recv_id = 0;
        complete_later(later, std::move(recv_done), error_code{}, std::optional<T>(std::move(v)));
      } else if (closed_for_receiver()) {
        recv_id = 0;
        complete_later(later, std::move(recv_done), error_code{}, std::optional<T>());
      }
    } else if (ready_done && (!buf.empty() || closed_for_receiver())) {
      recv_id = 0;
      complete_later(later, std::move(ready_done), error_code{});
    }
  }

  void cancel_receiver(std::uint64_t id) {
    Deferred later;
    std::lock_guard lk(m);
    if (recv_id != id) return;
    recv_id = 0;
    if (recv_done) {
      complete_later(later, std::move(recv_done), error_code(asio::error::operation_aborted), std::optional<T>());
    } else if (ready_done) {
      complete_later(later, std::move(ready_done), error_code(asio::error::operation_aborted));
    }
  }

  void cancel_sender(std::uint64_t id) {
    Deferred later;
    std::lock_guard lk(m);
    for (auto it = send_waiters.begin(); it != send_waiters.end(); ++it) {
      if (it->id == id) {
        auto w = std::move(*it);
        send_waiters.erase(it);
        complete_later(later, std::move(w.done), error_code(asio::error::operation_aborted), false);
        later.add([v = std::move(w.value)] {});
        return;
      }
    }
  }

  void drop_sender() {
    Deferred later;
    std::lock_guard lk(m);
    if (--senders == 0) wake_receiver(later);
  }

  void drop_receiver() {
    Deferred later;
    std::lock_guard lk(m);
    receiver_alive = false;
    later.add([dropped = std::move(buf)] {});
    buf.clear();
    while (!send_waiters.empty()) {
      auto w = std::move(send_waiters.front());
      send_waiters.pop_front();
      complete_later(later, std::move(w.done), error_code{}, false);
      later.add([v = std::move(w.value)] {});
    }
    wake_room_waiters(later);
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : st_(o.st_) { add(); }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      reset();
      st_ = o.st_;
      add();
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      reset();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Sender() { reset(); }

  explicit operator bool() const { return st_ != nullptr; }

  // Drops this handle (the last one closes the queue for the receiver).
  void reset() {
    if (st_) {
      st_->drop_sender();
      st_.reset();
    }
  }

  // True once the receiver is gone.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->m);
    return !st_->receiver_alive;
  }

  // On Ok the value has been moved from; otherwise it is left as it was.
  TrySend try_send(T& v) {
    if (!st_) return TrySend::Closed;
    detail::Deferred later;
    std::lock_guard lk(st_->m);
    if (!st_->receiver_alive) return TrySend::Closed;
    if (st_->buf.size() >= st_->capacity || !st_->send_waiters.empty()) return TrySend::Full;
    st_->buf.push_back(std::move(v));
    st_->wake_receiver(later);
    return TrySend::Ok;
  }
  TrySend try_send(T&& v) { return try_send(v); }

  // Queues the value even when the queue is full (for small control records
  // that must not wait); false when the receiver is gone.
  bool force_send(T v) {
    if (!st_) return false;
    detail::Deferred later;
    std::lock_guard lk(st_->m);
    if (!st_->receiver_alive) return false;
    st_->buf.push_back(std::move(v));
    st_->wake_receiver(later);
    return true;
  }

  // Values buffered now.
  std::size_t size() const {
    if (!st_) return 0;
    std::lock_guard lk(st_->m);
    return st_->buf.size();
  }

  // Returns once a value would fit without waiting, or once the receiver is
  // gone. Queues nothing, so it is safe to race against other events; another
  // sender may take the room first, so follow it with `try_send`.
  asio::awaitable<void> wait_room() {
    auto st = st_;
    if (!st) co_return;
    {
      std::lock_guard lk(st->m);
      if (!st->receiver_alive || st->has_room()) co_return;
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
        [st](auto handler) {
          std::unique_lock lk(st->m);
          if (!st->receiver_alive || st->has_room()) {
            lk.unlock();
            detail::erase_handler<error_code>(std::move(handler))->complete(error_code{});
            return;
          }
          auto id = detail::next_waiter_id();
          std::weak_ptr<detail::QueueState<T>> weak = st;
          detail::install_cancel(handler, [weak, id] {
            if (auto s = weak.lock()) s->cancel_room_waiter(id);
          });
          st->room_waiters.push_back({id, detail::erase_handler<error_code>(std::move(handler))});
        },
        asio::use_awaitable);
  }

  // Waits for room. Answers false (and drops the value) when the receiver is gone.
  asio::awaitable<bool> send(T v) {
    auto st = st_;
    if (!st) co_return false;
    {
      // With room, or with the receiver gone, the answer is known at once:
      // no suspension and no trip through the scheduler.
      detail::Deferred later;
      std::unique_lock lk(st->m);
      if (!st->receiver_alive) co_return false;
      if (st->buf.size() < st->capacity && st->send_waiters.empty()) {
        st->buf.push_back(std::move(v));
        st->wake_receiver(later);
        co_return true;
      }
    }
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code, bool)>(
        [st](auto handler, T value) {
          detail::Deferred later;
          std::unique_lock lk(st->m);
          if (!st->receiver_alive) {
            lk.unlock();
            detail::erase_handler<error_code, bool>(std::move(handler))->complete(error_code{}, false);
            return;
          }
          if (st->buf.size() < st->capacity && st->send_waiters.empty()) {
            st->buf.push_back(std::move(value));
            st->wake_receiver(later);
            lk.unlock();
            detail::erase_handler<error_code, bool>(std::move(handler))->complete(error_code{}, true);
            return;
          }
          auto id = detail::next_waiter_id();
          std::weak_ptr<detail::QueueState<T>> weak = st;
          detail::install_cancel(handler, [weak, id] {
            if (auto s = weak.lock()) s->cancel_sender(id);
          });
          st->send_waiters.push_back(
              {id, std::move(value), detail::erase_handler<error_code, bool>(std::move(handler))});
        },
        asio::use_awaitable, std::move(v));
  }

 private:
  friend class Receiver<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue(std::size_t);
  explicit Sender(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) { add(); }
  void add() {
    if (st_) {
      std::lock_guard lk(st_->m);
      ++st_->senders;
    }
  }
  std::shared_ptr<detail::QueueState<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  explicit operator bool() const { return st_ != nullptr; }

  // Closes the queue for the senders and drops what is buffered.
  void reset() {
    if (st_) {
      st_->drop_receiver();
      st_.reset();
    }
  }

  TryRecv try_recv(T& out) {
    if (!st_) return TryRecv::Closed;
    detail::Deferred later;
    std::lock_guard lk(st_->m);
    if (!st_->buf.empty()) {
      out = std::move(st_->buf.front());
      st_->buf.pop_front();
      st_->admit_waiting_sender(later);
      return TryRecv::Value;
    }
    return st_->closed_for_receiver() ? TryRecv::Closed : TryRecv::Empty;
  }

  std::size_t size() const {
    if (!st_) return 0;
    std::lock_guard lk(st_->m);
    return st_->buf.size();
  }

  // From now on `listener` is notified whenever a value arrives or the queue
  // closes for the receiver, and once at once when either is already the
  // case. Null removes it.
  void set_listener(std::shared_ptr<Notify> listener) {
    if (!st_) {
      if (listener) listener->notify();
      return;
    }
    detail::Deferred later;
    std::lock_guard lk(st_->m);
    st_->listener = std::move(listener);
    st_->notify_listener(later);
  }

  // The next value, or nullopt once every sender is gone and the queue is drained.
  asio::awaitable<std::optional<T>> recv() {
    auto st = st_;
    if (!st) co_return std::nullopt;
    {
      // A buffered value, or the end, is answered without suspending.
      detail::Deferred later;
      std::unique_lock lk(st->m);
      if (!st->buf.empty()) {
        std::optional<T> v(std::move(st->buf.front()));
        st->buf.pop_front();
        st->admit_waiting_sender(later);
        lk.unlock();
        co_return v;
      }
      if (st->closed_for_receiver()) co_return std::nullopt;
    }
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code, std::optional<T>)>(
        [st](auto handler) {
          detail::Deferred later;
          std::unique_lock lk(st->m);
          if (!st->buf.empty() || st->closed_for_receiver()) {
            std::optional<T> v;
            if (!st->buf.empty()) {
              v.emplace(std::move(st->buf.front()));
              st->buf.pop_front();
              st->admit_waiting_sender(later);
            }
            lk.unlock();
            detail::erase_handler<error_code, std::optional<T>>(std::move(handler))->complete(error_code{}, std::move(v));
            return;
          }
          auto id = detail::next_waiter_id();
          std::weak_ptr<detail::QueueState<T>> weak = st;
          detail::install_cancel(handler, [weak, id] {
            if (auto s = weak.lock()) s->cancel_receiver(id);
          });
          st->recv_id = id;
          st->recv_done = detail::erase_handler<error_code, std::optional<T>>(std::move(handler));
        },
        asio::use_awaitable);
  }

  // Returns once a value is buffered or the queue is closed for the receiver.
  // Takes nothing, so it is safe to race against other events.
  asio::awaitable<void> wait_ready() {
    auto st = st_;
    if (!st) co_return;
    {
      std::lock_guard lk(st->m);
      if (!st->buf.empty() || st->closed_for_receiver()) co_return;
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
        [st](auto handler) {
          std::unique_lock lk(st->m);
          if (!st->buf.empty() || st->closed_for_receiver()) {
            lk.unlock();
            detail::erase_handler<error_code>(std::move(handler))->complete(error_code{});
            return;
          }
          auto id = detail::next_waiter_id();
          std::weak_ptr<detail::QueueState<T>> weak = st;
          detail::install_cancel(handler, [weak, id] {
            if (auto s = weak.lock()) s->cancel_receiver(id);
          });
          st->recv_id = id;
          st->ready_done = detail::erase_handler<error_code>(std::move(handler));
        },
        asio::use_awaitable);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue(std::size_t);
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::QueueState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity) {
  auto st = std::make_shared<detail::QueueState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace nebu::rt
