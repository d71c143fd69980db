#pragma once
// The events that the multiplexer's loop waits for, taken in a fixed order of
// priority whenever more than one is ready:
//   1. a message from the WebSocket,
//   2. an accepted local connection (acceptor with a listener),
//   3. a text from the writer, or the writer's channel closing,
//   4. the heartbeat tick (the clock reaching `next_tick`).
// `poll` checks them in that order and takes the first that is ready; only
// when none is, `next` waits for any of them to signal, then polls again.
//
// While the loop waits, nothing is ready and nothing is being handled: a
// message that comes then would be the next event taken. A Data frame that
// comes then, for a stream whose queue has room, is therefore delivered by
// the WebSocket reader itself (`DataIntake`), exactly as the loop would have
// handled it, without handing it over to the loop's thread first. Everything
// else, and every Data frame that comes while the loop is busy, goes through
// the loop as before.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mux/streams.hpp"
#include "rt/asio.hpp"
#include "rt/notify.hpp"
#include "rt/queue.hpp"
#include "ws/ws.hpp"

namespace nebu::mux {

// The reader's side of the hand-off described above. `enter` and `leave` are
// the loop's: it is busy from its first poll until a poll finds nothing.
class DataIntake final : public ws::LoopIntake {
 public:
  DataIntake(Liveness& live, std::shared_ptr<StreamTable> table, std::shared_ptr<TunnelStats> stats)
      : live_(live), table_(std::move(table)), stats_(std::move(stats)) {}

 private:
  // On the WebSocket's strand (mux.cpp).
  bool take_idle(ws::WsMessage& m) override;

  // The run's; touched here only while the loop waits, under `m_`.
  Liveness& live_;
  std::shared_ptr<StreamTable> table_;
  std::shared_ptr<TunnelStats> stats_;
};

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

  // `accepted` may be null (no listener), and so may `intake`. The sources
  // must outlive this.
  EventSources(asio::any_io_executor ex, ws::WsConnection& ws, rt::Receiver<Accepted>* accepted,
               rt::Receiver<std::string>& writer_errors, std::shared_ptr<DataIntake> intake = nullptr)
      : ws_(ws),
        accepted_(accepted),
        errors_(writer_errors),
        timer_(ex),
        socket_ex_(ex),
        wake_(rt::Notify::make()),
        intake_(std::move(intake)) {
    ws_.set_ready_listener(wake_);
    if (accepted_) accepted_->set_listener(wake_);
    errors_.set_listener(wake_);
    if (intake_) ws_.set_intake(intake_);
  }
  ~EventSources() {
    if (intake_) ws_.set_intake(nullptr);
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
      if (intake_) intake_->enter();
      if (auto e = poll(next_tick)) co_return std::move(*e);
      if (intake_) intake_->leave();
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
  std::shared_ptr<DataIntake> intake_;
  std::optional<Clock::time_point> armed_for_;
  // Set by the timer's handler, which may run after this object is gone.
  std::shared_ptr<std::atomic<bool>> tick_fired_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace nebu::mux
