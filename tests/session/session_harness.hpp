#pragma once
// One customer session on a runtime of its own, started and stopped the way
// the window does, with waits on its status.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "rt/runtime.hpp"
#include "rt/strand.hpp"
#include "rt/task.hpp"
#include "session/session.hpp"

namespace nebu::testing {

class SessionRun {
 public:
  SessionRun() {
    customer::SessionStatus initial;
    initial.token = "tok";
    status_ = customer::SharedStatus::create(std::move(initial), logging::LogBuffer::create(3000));
    // Every write is kept, in order, to check what the session wrote when.
    status_->set_repaint([this] {
      auto snap = status_->snapshot();
      std::lock_guard lk(m_);
      history_.push_back(std::move(snap));
    });
  }
  ~SessionRun() {
    handle_ = customer::SessionHandle();
    wait_ended(std::chrono::seconds(30));
    task_ = rt::Task();
    runtime_.shutdown();
  }

  // What Start does: phase Starting and Connecting, then the task.
  void start(customer::SessionConfig config) {
    status_->update([](customer::SessionStatus& s) {
      s.phase = customer::SessionPhase::Starting;
      s.tunnel_state = customer::tunnel_state::Connecting{1};
      s.devices.clear();
      s.last_error.reset();
      s.started = std::chrono::steady_clock::now();
    });
    auto [handle, stop] = customer::make_session_signal();
    handle_ = std::move(handle);
    if (stop_first_) handle_.stop();
    task_ = rt::spawn(rt::make_io_strand(runtime_.executor()),
                      customer::run_session(status_, std::move(config), std::move(stop), runtime_.blocking_pool()));
  }
  // The next start sees the stop already set, as if pressed at once.
  void stop_before_start() { stop_first_ = true; }
  void stop() { handle_.stop(); }

  const std::shared_ptr<customer::SharedStatus>& status() const { return status_; }
  customer::SessionStatus snapshot() const { return status_->snapshot(); }
  std::vector<customer::SessionStatus> history() const {
    std::lock_guard lk(m_);
    return history_;
  }

  // Polls the status until `pred` holds; false after `limit`.
  bool wait_for(const std::function<bool(const customer::SessionStatus&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred(status_->snapshot())) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  bool wait_ended(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!task_.finished()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  rt::Runtime& runtime() { return runtime_; }

 private:
  rt::Runtime runtime_{2, 4};
  std::shared_ptr<customer::SharedStatus> status_;
  customer::SessionHandle handle_;
  rt::Task task_;
  bool stop_first_ = false;
  mutable std::mutex m_;
  std::vector<customer::SessionStatus> history_;
};

}  // namespace nebu::testing
