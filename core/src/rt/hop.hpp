#pragma once
// Running a coroutine on another strand and awaiting it from here.
#include <exception>
#include <memory>

#include "rt/asio.hpp"

namespace nebu::rt {

// Awaits `op` on `strand` from a coroutine running elsewhere; cancelling the
// awaiting coroutine cancels `op`, which ends before the await does.
//
// Not `co_spawn(strand, op, use_awaitable)`: in Asio 1.81 that forwards a
// cancellation by posting a raw pointer to a signal that lives only until the
// operation completes, so a cancellation racing the completion touches freed
// memory. Here the signal is shared and only touched on `strand`, where the
// completion also marks it done.
template <class T, class Strand>
asio::awaitable<T> await_on(Strand strand, asio::awaitable<T> op) {
  struct Hop {
    asio::cancellation_signal signal;  // both only touched on `strand`
    bool done = false;
  };
  auto hop = std::make_shared<Hop>();
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(
      [hop, strand](auto handler, asio::awaitable<T> a) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([hop, strand](asio::cancellation_type type) {
            asio::post(strand, [hop, type] {
              if (!hop->done) hop->signal.emit(type);
            });
          });
        }
        auto done = [hop, h = std::move(handler)](std::exception_ptr e, T value) mutable {
          hop->done = true;
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, [h = std::move(h), e, value = std::move(value)]() mutable {
            asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(e, std::move(value));
          });
        };
        asio::co_spawn(strand, std::move(a),
                       asio::bind_cancellation_slot(hop->signal.slot(), asio::bind_executor(strand, std::move(done))));
      },
      asio::use_awaitable, std::move(op));
}

}  // namespace nebu::rt
