#pragma once
// The events that the multiplexer's loop waits for, taken in a fixed order of
// priority whenever more than one is ready:
//   1. a message from the WebSocket,
//   2. an accepted local connection (acceptor with a listener),
//   3. a text from the writer, or the writer's channel closing,
//   4. the heartbeat tick (the clock reaching `next_tick`).
// `poll` checks them in that order and takes the first that is ready; only
// when none is, `next` waits on all of them at once with waits that take
// nothing (so a wait that loses the race loses no message), then polls again.
#include <chrono>
#include <optional>
#include <string>

#include "mux/streams.hpp"
#include "rt/asio.hpp"
#include "rt/queue.hpp"
#include "ws/ws.hpp"

namespace nebu::mux {

struct LoopEvent {
  enum class Kind { Message, Accepted, WriterError, WriterStopped, Tick };
  Kind kind = Kind::Tick;
  ws::WsMessage message;            // Message
  std::optional<Accepted> accepted;  // Accepted
  std::string error;                // WriterError
};

class EventSources {
 public:
  using Clock = std::chrono::steady_clock;

  // `accepted` may be null (no listener). The sources must outlive this.
  EventSources(asio::any_io_executor ex, ws::WsConnection& ws, rt::Receiver<Accepted>* accepted,
               rt::Receiver<std::string>& writer_errors)
      : ws_(ws), accepted_(accepted), errors_(writer_errors), timer_(ex), socket_ex_(ex) {}

  // The first ready event in priority order, or nullopt when none is ready.
  std::optional<LoopEvent> poll(Clock::time_point next_tick) {
    if (auto m = ws_.try_receive()) {
      LoopEvent e;
      e.kind = LoopEvent::Kind::Message;
      e.message = std::move(*m);
      return e;
    }
    if (accepted_) {
      Accepted a{0, tcp::socket(socket_ex_)};
      switch (accepted_->try_recv(a)) {
        case rt::TryRecv::Value: {
          LoopEvent e;
          e.kind = LoopEvent::Kind::Accepted;
          e.accepted.emplace(std::move(a));
          return e;
        }
        case rt::TryRecv::Closed:
          accepted_ = nullptr;  // this event never comes again
          break;
        case rt::TryRecv::Empty:
          break;
      }
    }
    {
      std::string text;
      switch (errors_.try_recv(text)) {
        case rt::TryRecv::Value: {
          LoopEvent e;
          e.kind = LoopEvent::Kind::WriterError;
          e.error = std::move(text);
          return e;
        }
        case rt::TryRecv::Closed: {
          LoopEvent e;
          e.kind = LoopEvent::Kind::WriterStopped;
          return e;
        }
        case rt::TryRecv::Empty:
          break;
      }
    }
    if (Clock::now() >= next_tick) return LoopEvent{};
    return std::nullopt;
  }

  // The next event: polled, else waited for.
  asio::awaitable<LoopEvent> next(Clock::time_point next_tick) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      if (auto e = poll(next_tick)) co_return std::move(*e);
      timer_.expires_at(next_tick);
      if (accepted_)
        co_await (ws_.wait_ready() || accepted_->wait_ready() || errors_.wait_ready() || tick_wait());
      else
        co_await (ws_.wait_ready() || errors_.wait_ready() || tick_wait());
    }
  }

 private:
  asio::awaitable<void> tick_wait() {
    // Losing the race is the common case: end quietly rather than by an exception.
    auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }

  ws::WsConnection& ws_;
  rt::Receiver<Accepted>* accepted_;
  rt::Receiver<std::string>& errors_;
  asio::steady_timer timer_;
  asio::any_io_executor socket_ex_;
};

}  // namespace nebu::mux
