#pragma once
// Handles of spawned coroutines.
//
// `spawn` starts a coroutine on an executor and returns a `Task` that cancels
// it when dropped (or on `abort`). `join` waits until it has ended, however it
// ended; `stop_task` is abort-then-join. An exception other than cancellation
// that escapes the coroutine is a fatal error and goes to the panic hook.
#include <list>
#include <memory>
#include <mutex>

#include "rt/panic.hpp"
#include "rt/waiters.hpp"

namespace nebu::rt {

namespace detail {
struct TaskState {
  explicit TaskState(asio::any_io_executor e) : ex(std::move(e)) {}
  asio::any_io_executor ex;
  asio::cancellation_signal signal;
  std::mutex m;
  bool done = false;
  struct Waiter {
    std::uint64_t id;
    std::unique_ptr<ErasedHandler<error_code>> done;
  };
  std::list<Waiter> waiters;

  void finish() {
    Deferred later;
    std::lock_guard lk(m);
    done = true;
    while (!waiters.empty()) {
      auto w = std::move(waiters.front());
      waiters.pop_front();
      complete_later(later, std::move(w.done), error_code{});
    }
  }
  void cancel_waiter(std::uint64_t id) {
    Deferred later;
    std::lock_guard lk(m);
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (it->id == id) {
        auto w = std::move(*it);
        waiters.erase(it);
        complete_later(later, std::move(w.done), error_code(asio::error::operation_aborted));
        return;
      }
    }
  }
};
}  // namespace detail

class Task {
 public:
  Task() = default;
  Task(Task&& o) noexcept = default;
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      abort();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { abort(); }

  explicit operator bool() const { return st_ != nullptr; }

  // Asks the coroutine to stop at its current wait. Safe from any thread.
  void abort() const {
    if (!st_) return;
    asio::post(st_->ex, [st = st_] {
      bool done;
      {
        std::lock_guard lk(st->m);
        done = st->done;
      }
      if (!done) st->signal.emit(asio::cancellation_type::terminal);
    });
  }

  // Lets the coroutine run on after the handle is gone.
  void detach() { st_.reset(); }

  bool finished() const {
    if (!st_) return true;
    std::lock_guard lk(st_->m);
    return st_->done;
  }

  // Waits until the coroutine has ended (normally, cancelled or by a fatal error).
  asio::awaitable<void> join() const {
    auto st = st_;
    if (!st) co_return;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
        [st](auto handler) {
          std::unique_lock lk(st->m);
          if (st->done) {
            lk.unlock();
            detail::erase_handler<error_code>(std::move(handler))->complete(error_code{});
            return;
          }
          auto id = detail::next_waiter_id();
          std::weak_ptr<detail::TaskState> weak = st;
          detail::install_cancel(handler, [weak, id] {
            if (auto s = weak.lock()) s->cancel_waiter(id);
          });
          st->waiters.push_back({id, detail::erase_handler<error_code>(std::move(handler))});
        },
        asio::use_awaitable);
  }

  template <class Executor>
  friend Task spawn(const Executor& ex, asio::awaitable<void> body);

 private:
  std::shared_ptr<detail::TaskState> st_;
};

// Starts `body` on `ex` (give each independent task a strand of its own:
// `asio::make_strand(io)`; tasks that share a non-thread-safe object share one).
template <class Executor>
Task spawn(const Executor& ex, asio::awaitable<void> body) {
  Task t;
  t.st_ = std::make_shared<detail::TaskState>(asio::any_io_executor(ex));
  auto st = t.st_;
  asio::co_spawn(ex, std::move(body),
                 asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr e) {
                   if (e && !is_cancellation(e)) report_fatal(describe_exception(e));
                   st->finish();
                 }));
  return t;
}

// Fire and forget: the coroutine runs until it ends by itself.
template <class Executor>
void spawn_detached(const Executor& ex, asio::awaitable<void> body) {
  spawn(ex, std::move(body)).detach();
}

// Cancels the task and waits until it has ended; how it ended is ignored.
inline asio::awaitable<void> stop_task(Task& t) {
  t.abort();
  co_await t.join();
}

}  // namespace nebu::rt
