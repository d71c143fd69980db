#pragma once
// Test equipment of the tunnel tests: a run of the tunnel task in the
// background with the states it published, a resolver that serves made-up
// host names on loopback, and waits with limits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/net_fixtures.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "status/status.hpp"
#include "support/async.hpp"
#include "tunnel/tunnel.hpp"

namespace nebu::customer::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

// Polls `done` every few milliseconds until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done, Clock::duration limit = 10s) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

inline const tunnel_state::Retrying* retrying(const TunnelState& s) { return std::get_if<tunnel_state::Retrying>(&s); }
inline const tunnel_state::Connected* connected(const TunnelState& s) {
  return std::get_if<tunnel_state::Connected>(&s);
}
inline bool is_disconnected(const TunnelState& s) { return std::holds_alternative<tunnel_state::Disconnected>(s); }

// A lookup of made-up names: every host answers 127.0.0.1 with the URL's
// port at once, unless the test gave it a behaviour of its own. Each call
// is recorded with its host and instant.
class NameResolver {
 public:
  using Behaviour = std::function<asio::awaitable<net::ResolveResult>(std::uint16_t port)>;

  NameResolver()
      : resolver_(std::make_shared<testing::FakeResolver>(
            [this](std::string host, std::uint16_t port) -> asio::awaitable<net::ResolveResult> {
              Behaviour b;
              {
                std::lock_guard lk(m_);
                calls_.push_back({host, Clock::now()});
                auto it = behaviours_.find(host);
                if (it != behaviours_.end()) b = it->second;
              }
              if (b) co_return co_await b(port);
              co_return std::vector<tcp::endpoint>{testing::loopback(port)};
            })) {}

  std::shared_ptr<net::Resolver> resolver() const { return resolver_; }

  void set(const std::string& host, Behaviour b) {
    std::lock_guard lk(m_);
    behaviours_[host] = std::move(b);
  }
  void clear(const std::string& host) {
    std::lock_guard lk(m_);
    behaviours_.erase(host);
  }

  struct Call {
    std::string host;
    Clock::time_point at;
  };
  std::vector<Call> calls() const {
    std::lock_guard lk(m_);
    return calls_;
  }
  int count(const std::string& host) const {
    int n = 0;
    for (auto& c : calls())
      if (c.host == host) ++n;
    return n;
  }

  // Fails with `text` after `delay`.
  static Behaviour fail_after(Clock::duration delay, std::string text = "no such host") {
    return [delay, text](std::uint16_t) -> asio::awaitable<net::ResolveResult> {
      asio::steady_timer t(co_await asio::this_coro::executor, delay);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return rt::Err(text);
    };
  }
  // Answers 127.0.0.1 after `delay`.
  static Behaviour answer_after(Clock::duration delay) {
    return [delay](std::uint16_t port) -> asio::awaitable<net::ResolveResult> {
      asio::steady_timer t(co_await asio::this_coro::executor, delay);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return std::vector<tcp::endpoint>{testing::loopback(port)};
    };
  }

 private:
  std::shared_ptr<testing::FakeResolver> resolver_;
  mutable std::mutex m_;
  std::map<std::string, Behaviour> behaviours_;
  std::vector<Call> calls_;
};

inline std::string ws_url(const std::string& host, std::uint16_t port, const std::string& token) {
  return "ws://" + host + ":" + std::to_string(port) + "/bridge?token=" + token;
}

// Options that keep a test short: rounds spaced and retried quickly.
inline detail::TunnelOptions quick_options(std::shared_ptr<net::Resolver> resolver = nullptr) {
  detail::TunnelOptions o;
  o.resolver = std::move(resolver);
  o.endpoint_spacing = 30ms;
  o.backoff_base = 10ms;
  o.backoff_cap = 80ms;
  return o;
}

// One run of the tunnel task on the runtime, with the status it writes and
// every tunnel state it published (consecutive repeats left out). `on_notify`
// runs inside the repaint callback, on the task's thread, right after each
// status write: a test can act there before the task's next step.
class TunnelRun {
 public:
  using Hook = std::function<void(const SessionStatus&)>;

  TunnelRun(rt::Runtime& rt, TunnelConfig config, detail::TunnelOptions options, Hook on_notify = nullptr,
            std::shared_ptr<SharedStatus> status = nullptr)
      : status_(status ? std::move(status) : SharedStatus::create(SessionStatus{}, nullptr)), hook_(std::move(on_notify)) {
    status_->set_repaint([this] { on_repaint(); });
    auto [handle, signal] = make_session_signal();
    handle_ = std::move(handle);
    task_ = rt::spawn(rt.make_strand(), body(std::move(config), status_, std::move(signal), std::move(options), ended_));
  }
  ~TunnelRun() {
    task_.abort();
    eventually([this] { return task_.finished(); }, 5s);
    status_->set_repaint(nullptr);
  }
  TunnelRun(const TunnelRun&) = delete;
  TunnelRun& operator=(const TunnelRun&) = delete;

  SharedStatus& status() { return *status_; }
  SessionStatus snapshot() const { return status_->snapshot(); }
  void stop() { handle_.stop(); }
  // Drops the session's handle without setting it.
  void drop_handle() { handle_ = SessionHandle{}; }
  // The task returned by itself (not cancelled).
  bool ended() const { return ended_->load(); }
  bool wait_ended(Clock::duration limit = 5s) const {
    return eventually([this] { return ended(); }, limit);
  }
  std::vector<TunnelState> states() const {
    std::lock_guard lk(m_);
    return states_;
  }
  std::vector<tunnel_state::Retrying> retries() const {
    std::vector<tunnel_state::Retrying> out;
    for (auto& s : states())
      if (auto r = retrying(s)) out.push_back(*r);
    return out;
  }
  int repaints() const { return repaints_.load(); }
  // Waits until the published state satisfies `pred`.
  bool wait_state(const std::function<bool(const TunnelState&)>& pred, Clock::duration limit = 10s) const {
    return eventually([&] { return pred(snapshot().tunnel_state); }, limit);
  }
  // Waits until `n` Retrying states have been published.
  bool wait_retries(std::size_t n, Clock::duration limit = 10s) const {
    return eventually([&] { return retries().size() >= n; }, limit);
  }

 private:
  static asio::awaitable<void> body(TunnelConfig config, std::shared_ptr<SharedStatus> status, StopSignal stop,
                                    detail::TunnelOptions options, std::shared_ptr<std::atomic<bool>> ended) {
    co_await detail::run_tunnel(std::move(config), std::move(status), std::move(stop), std::move(options));
    ended->store(true);
  }

  void on_repaint() {
    ++repaints_;
    auto s = status_->snapshot();
    {
      std::lock_guard lk(m_);
      if (states_.empty() || !(states_.back() == s.tunnel_state)) states_.push_back(s.tunnel_state);
    }
    if (hook_) hook_(s);
  }

  std::shared_ptr<SharedStatus> status_;
  Hook hook_;
  SessionHandle handle_;
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
  mutable std::mutex m_;
  std::vector<TunnelState> states_;
  std::atomic<int> repaints_{0};
  rt::Task task_;
};

}  // namespace nebu::customer::test
