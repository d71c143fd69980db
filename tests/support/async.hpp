#pragma once
// Running coroutines from a plain test body.
#include <chrono>
#include <future>
#include <stdexcept>

#include "rt/asio.hpp"

namespace nebu::testing {

// Runs `a` on `ex` and blocks until it ends; throws when it takes longer than
// `limit` (a hung test fails instead of stalling the suite).
template <class T, class Executor>
T run_on(const Executor& ex, asio::awaitable<T> a, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto fut = asio::co_spawn(ex, std::move(a), asio::use_future);
  if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish in time");
  return fut.get();
}

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace nebu::testing
