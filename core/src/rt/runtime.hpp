#pragma once
// The asynchronous runtime: one io_context run by worker threads for the life
// of the process, and a pool for blocking jobs.
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include "rt/asio.hpp"
#include "rt/panic.hpp"

namespace nebu::rt {

// What a blocking job that threw becomes for its awaiter.
class JobFailed : public std::runtime_error {
 public:
  explicit JobFailed(const std::string& what) : std::runtime_error("job failed: " + what) {}
};

class Runtime {
 public:
  explicit Runtime(unsigned workers = 2, unsigned blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::strand<asio::io_context::executor_type> make_strand() { return asio::make_strand(io_); }
  asio::thread_pool& blocking_pool() { return pool_; }

  // Stops the workers and waits for them (also done by the destructor).
  void shutdown();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool pool_;
  std::vector<std::thread> workers_;
};

// Runs `f` on `pool` and resumes the awaiting coroutine on its own executor
// with the result. A job that throws makes the await throw `JobFailed`.
// The job always runs to its end, even when the awaiter is cancelled.
template <class F>
auto spawn_blocking(asio::thread_pool& pool, F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        [&pool](auto handler, F job) {
          auto ex = asio::get_associated_executor(handler, pool.get_executor());
          asio::post(pool, [h = std::move(handler), job = std::move(job), ex]() mutable {
            std::exception_ptr ep;
            try {
              job();
            } catch (const std::exception& e) {
              ep = std::make_exception_ptr(JobFailed(e.what()));
            } catch (...) {
              ep = std::make_exception_ptr(JobFailed("unknown error"));
            }
            asio::post(ex, [h = std::move(h), ep]() mutable { std::move(h)(ep); });
          });
        },
        asio::use_awaitable, std::move(f));
  } else {
    auto r = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<R>)>(
        [&pool](auto handler, F job) {
          auto ex = asio::get_associated_executor(handler, pool.get_executor());
          asio::post(pool, [h = std::move(handler), job = std::move(job), ex]() mutable {
            std::exception_ptr ep;
            std::optional<R> r;
            try {
              r.emplace(job());
            } catch (const std::exception& e) {
              ep = std::make_exception_ptr(JobFailed(e.what()));
            } catch (...) {
              ep = std::make_exception_ptr(JobFailed("unknown error"));
            }
            asio::post(ex, [h = std::move(h), ep, r = std::move(r)]() mutable { std::move(h)(ep, std::move(r)); });
          });
        },
        asio::use_awaitable, std::move(f));
    co_return std::move(*r);
  }
}

}  // namespace nebu::rt
