#include "tunnel/dial_round.hpp"

#include <utility>

#include "rt/queue.hpp"
#include "rt/strand.hpp"
#include "rt/task.hpp"

namespace nebu::customer {

namespace {

using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

// What one endpoint's task hands back. No result: the task ended without
// one (a fatal error inside the dial, or a cancel).
struct Report {
  std::size_t position = 0;
  std::optional<net::DialResult> result;
  std::chrono::nanoseconds elapsed{0};
};

// Every task sends exactly one report, its dial's or an empty one from the
// destructor when the task ends any other way, so that the round's count of
// running tasks stays exact without watching the tasks themselves.
class OneReport {
 public:
  OneReport(rt::Sender<Report> tx, std::size_t position) : tx_(std::move(tx)), position_(position) {}
  OneReport(OneReport&&) noexcept = default;
  OneReport& operator=(OneReport&&) = delete;
  ~OneReport() {
    if (!tx_) return;
    Report empty;
    empty.position = position_;
    tx_.try_send(empty);
  }

  // A round that has ended has dropped its receiver: the report, and the
  // connection it may carry, are dropped here.
  void send(Report r) {
    tx_.try_send(r);
    tx_.reset();
  }

 private:
  rt::Sender<Report> tx_;
  std::size_t position_;
};

asio::awaitable<void> connect_task(std::size_t position, std::string url, DialRoundOptions options, OneReport report) {
  const auto start = Clock::now();
  auto result = co_await net::connect_relay(std::move(url), std::move(options.extra_ca), options.timeouts,
                                            std::move(options.resolver));
  Report r;
  r.position = position;
  r.elapsed = Clock::now() - start;
  r.result.emplace(std::move(result));
  report.send(std::move(r));
}

}  // namespace

asio::awaitable<RoundEnd> dial_round(std::vector<std::string> urls, DialRoundOptions options) {
  const auto ex = co_await asio::this_coro::executor;
  const std::size_t n = urls.size();
  // Room for every task's one report: a task never waits to hand it over.
  auto [tx, rx] = rt::make_queue<Report>(n);
  // Dropping a handle cancels its task: leaving this frame cancels every
  // dial still running, and dropping `rx` closes any connection still
  // waiting in it.
  std::vector<rt::Task> tasks;
  tasks.reserve(n);
  std::size_t next = 0;
  std::size_t running = 0;
  auto next_start = Clock::now();
  asio::steady_timer timer(ex);
  RoundEnd end;

  for (;;) {
    if (next < n && Clock::now() >= next_start) {
      tasks.push_back(rt::spawn(rt::make_io_strand(ex), connect_task(next, urls[next], options, OneReport(tx, next))));
      ++next;
      ++running;
      next_start = Clock::now() + options.spacing;
    }
    if (running == 0 && next >= n) co_return end;

    if (next < n) {
      timer.expires_at(next_start);
      co_await (rx.wait_ready() || timer.async_wait(asio::use_awaitable));
    } else {
      co_await rx.wait_ready();
    }

    Report report;
    if (rx.try_recv(report) != rt::TryRecv::Value) continue;  // the next start is due
    --running;
    if (!report.result) continue;
    if (*report.result) {
      end.win = RoundWin{report.position, std::move(report.result->value()), report.elapsed};
      end.failures.clear();
      co_return end;
    }
    end.failures.push_back(RoundFailure{report.position, std::move(report.result->error())});
  }
}

}  // namespace nebu::customer
