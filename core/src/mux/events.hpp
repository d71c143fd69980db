#pragma once
// The events that the multiplexer's loop waits for, taken in a fixed order of
// priority whenever more than one is ready:
//   1. a message from the WebSocket,
//   2. an accepted local connection (acceptor with a listener),
//   3. a text from the writer, or the writer's channel closing,
//   4. the heartbeat tick (the clock reaching `next_tick`).
// `poll` checks them in that order and takes the first that is ready; only
// when none is, `next` waits for any of them to signal, then polls again.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "mux/streams.hpp"
#include "rt/asio.hpp"
#include "rt/notify.hpp"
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
      : ws_(ws), accepted_(accepted), errors_(writer_errors), timer_(ex), socket_ex_(ex), wake_(rt::Notify::make()) {
    ws_.set_ready_listener(wake_);
    if (accepted_) accepted_->set_listener(wake_);
    errors_.set_listener(wake_);
  }
  ~EventSources() {
    ws_.set_ready_listener(nullptr);
    if (accepted_) accepted_->set_listener(nullptr);
    errors_.set_listener(nullptr);
  }
  EventSources(const EventSources&) = delete;
  EventSources& operator=(const EventSources&) = delete;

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
          accepted_->set_listener(nullptr);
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

  // The next event: polled, else waited for. Every source (and the tick
  // timer) wakes the same signal, so a wait costs one operation however many
  // sources there are, and nothing is taken before the poll.
  asio::awaitable<LoopEvent> next(Clock::time_point next_tick) {
    for (;;) {
      if (auto e = poll(next_tick)) co_return std::move(*e);
      arm_tick(next_tick);
      co_await wake_->wait();
    }
  }

 private:
  // The tick timer stays armed across waits and is set again only when the
  // tick moves or the timer has fired: re-arming it for every message costs a
  // timer update each time.
  void arm_tick(Clock::time_point next_tick) {
    if (armed_for_ == next_tick && !tick_fired_->load()) return;
    armed_for_ = next_tick;
    tick_fired_->store(false);
    timer_.expires_at(next_tick);  // an earlier wait ends with operation_aborted
    timer_.async_wait([wake = wake_, fired = tick_fired_](error_code ec) {
      if (ec) return;
      fired->store(true);
      wake->notify();
    });
  }

  ws::WsConnection& ws_;
  rt::Receiver<Accepted>* accepted_;
  rt::Receiver<std::string>& errors_;
  asio::steady_timer timer_;
  asio::any_io_executor socket_ex_;
  std::shared_ptr<rt::Notify> wake_;
  std::optional<Clock::time_point> armed_for_;
  // Set by the timer's handler, which may run after this object is gone.
  std::shared_ptr<std::atomic<bool>> tick_fired_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace nebu::mux
