/*
 * Runs the far side of a customer tunnel on loopback: a relay, an echo server, and a technician
 * end that dials the relay, runs the multiplexer and dials again when that run ends. The
 * constructor binds each port before it spawns the coroutine that uses it. The first relay's port
 * is kept for later ones, so the URL given to the technician's loop stays valid across
 * restart_relay(). echo_through() acts as a client of the technician's listener and returns the
 * bytes that came back. The destructor stops the coroutines before it destroys the relay.
 */
#include "support/tunnel_fixture.hpp"

#include <array>
#include <fstream>
#include <list>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "mux/mux.hpp"
#include "net/dial.hpp"
#include "rt/strand.hpp"
#include "rt/task.hpp"
#include "support/async.hpp"

namespace nebu::testing {

namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");
// Between two dials of the technician's end while the relay is away.
constexpr auto kRedialPause = 20ms;
// How long the destructor waits for the fixture's own coroutines.
constexpr auto kShutdownLimit = 5s;
// How long a restart keeps trying to bind the old port.
constexpr auto kRebindLimit = 3s;

// The relay's port must still be free when the relay is put back on it. A
// port the kernel can hand to an outgoing connection as its local port (any
// of the many dials of a test run) may be taken in between, so the fixture's
// relay listens below that range, on a free port picked at random.
std::uint16_t low_port_limit() {
  // Linux gives the range as two numbers, commonly starting at 32768. If the file cannot be read,
  // or the range starts at 12000 or lower, 32768 is used. An accepted limit therefore leaves at
  // least the ports 10000 to 12000 to pick from.
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0, high = 0;
  if (range >> low >> high && low > 12000 && low <= 65535) return static_cast<std::uint16_t>(low);
  return 32768;
}

std::unique_ptr<TestRelay> relay_on_a_low_port(const asio::any_io_executor& ex, TestRelay::Options options) {
  std::mt19937 rng(std::random_device{}());
  // Both bounds are inclusive: a limit of 32768 gives picks from 10000 to 32767.
  std::uniform_int_distribution<unsigned> pick(10000, low_port_limit() - 1u);
  for (int i = 0;; ++i) {
    options.port = static_cast<std::uint16_t>(pick(rng));
    try {
      return std::make_unique<TestRelay>(ex, options);
    } catch (const boost::system::system_error&) {
      // Failures at i = 0 to 99 draw another port; the 101st is passed on to the caller.
      if (i == 100) throw;  // taken: try another
    }
  }
}

// The same port again; it may take a moment until the old relay's port is
// free for a listener again.
std::unique_ptr<TestRelay> relay_on_the_same_port(const asio::any_io_executor& ex, const TestRelay::Options& options) {
  // Fixed before the first attempt, which is made in any case. The retries, 10 ms apart, block the
  // calling thread.
  const auto end = std::chrono::steady_clock::now() + kRebindLimit;
  for (;;) {
    try {
      return std::make_unique<TestRelay>(ex, options);
    } catch (const boost::system::system_error&) {
      if (std::chrono::steady_clock::now() >= end) throw;
      std::this_thread::sleep_for(10ms);
    }
  }
}

// The echo server's connections, ended with the fixture.
struct EchoServer {
  std::shared_ptr<tcp::acceptor> acceptor;
  // Guards `connections`, which the accept loop fills and the fixture's destructor empties.
  std::mutex m;
  std::list<rt::Task> connections;
};

asio::awaitable<void> echo(tcp::socket s) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Bytes are sent back before `ec` is looked at, so data delivered together with an error is
    // still echoed.
    if (n > 0) {
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      (void)w;
      if (wec) co_return;
    }
    if (ec) co_return;
  }
}

asio::awaitable<void> echo_accept_loop(std::shared_ptr<EchoServer> server) {
  for (;;) {
    auto [ec, s] = co_await server->acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    // A cancelled accept also arrives here as an error, which is how stopping the task ends the
    // loop.
    if (ec) co_return;
    auto strand = rt::make_io_strand(s.get_executor());
    // Nothing is awaited while the lock is held. The stored task is what lets the destructor stop
    // a connection that is still open.
    std::lock_guard lk(server->m);
    server->connections.push_back(rt::spawn(strand, echo(std::move(s))));
  }
}

asio::awaitable<void> technician_loop(std::string url, std::shared_ptr<tcp::acceptor> listener,
                                      std::shared_ptr<mux::TunnelStats> stats) {
  auto ex = co_await asio::this_coro::executor;
  net::DialTimeouts timeouts;
  timeouts.overall = 5s;
  // The loop has no exit of its own; the destructor stops its task. A failed dial and a finished
  // run both reach the pause, which keeps the loop from spinning while the relay is away.
  for (;;) {
    auto dialled = co_await net::connect_relay(url, std::nullopt, timeouts);
    if (dialled) {
      // Built anew for each run because it is moved into run_mux. The listener and the counters
      // are shared between runs, so the port and the stats pointer seen by a test stay the same.
      mux::MuxConfig config;
      config.role = mux::MuxRole::acceptor;
      config.listener = listener;
      (void)co_await mux::run_mux(std::move(dialled.value()), std::move(config), stats);
    }
    asio::steady_timer pause(ex, kRedialPause);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<std::string> echo_once(std::uint16_t port, std::string payload, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  // One deadline for connecting and reading together: with a limit of 5 s, a connect that took 1 s
  // leaves 4 s. Losing a race cancels only the wait, not the expiry time.
  asio::steady_timer timer(ex, limit);
  auto connected = co_await (s.async_connect({kLoopback, port}, asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 1 means the timer finished first; otherwise the inner tuple holds the connect's error
  // code.
  if (connected.index() == 1 || std::get<0>(std::get<0>(connected))) co_return std::string();
  auto [wec, w] = co_await asio::async_write(s, asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
  (void)w;
  if (wec) co_return std::string();
  std::string got;
  std::array<char, 16384> buf;
  // An empty payload skips the loop and returns an empty string. Bytes are appended before the
  // error is checked, so a stream that ends early still returns what had arrived.
  while (got.size() < payload.size()) {
    auto r = co_await (s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) break;
    auto [ec, n] = std::get<0>(r);
    got.append(buf.data(), n);
    if (ec) break;
  }
  co_return got;
}

}  // namespace

struct TunnelFixture::Impl {
  Impl(asio::any_io_executor executor, Options o) : ex(rt::plain_executor(executor)), opt(std::move(o)) {}

  const asio::any_io_executor ex;
  Options opt;
  std::unique_ptr<TestRelay> relay;
  std::shared_ptr<EchoServer> echo = std::make_shared<EchoServer>();
  std::shared_ptr<tcp::acceptor> listener;
  std::shared_ptr<mux::TunnelStats> technician_stats = std::make_shared<mux::TunnelStats>();
  std::uint16_t echo_port = 0;
  std::uint16_t technician_port = 0;
  rt::Task echo_task;
  rt::Task technician_task;
};

TunnelFixture::TunnelFixture(asio::any_io_executor executor, Options options)
    : impl_(std::make_unique<Impl>(std::move(executor), std::move(options))) {
  Impl& i = *impl_;
  // A port chosen by the caller is tried once, and a failure to bind it goes to the caller; port 0
  // leads to the random search.
  i.relay = i.opt.relay.port != 0 ? std::make_unique<TestRelay>(i.ex, i.opt.relay) : relay_on_a_low_port(i.ex, i.opt.relay);
  // Later relays take the first one's port.
  i.opt.relay.port = i.relay->port();

  auto echo_strand = rt::make_io_strand(i.ex);
  i.echo->acceptor = std::make_shared<tcp::acceptor>(echo_strand, tcp::endpoint{kLoopback, 0});
  // Read before the accept loop is spawned, while nothing else uses the acceptor.
  i.echo_port = i.echo->acceptor->local_endpoint().port();
  i.echo_task = rt::spawn(echo_strand, echo_accept_loop(i.echo));

  // Bound even without a technician, so technician_port() is valid in either case; connections
  // then stay in the backlog with nothing to accept them.
  i.listener = std::make_shared<tcp::acceptor>(i.ex, tcp::endpoint{kLoopback, 0});
  i.technician_port = i.listener->local_endpoint().port();
  if (i.opt.technician)
    i.technician_task = rt::spawn(rt::make_io_strand(i.ex),
                                  technician_loop(i.relay->technician_url(i.opt.token), i.listener, i.technician_stats));
}

TunnelFixture::~TunnelFixture() {
  Impl& i = *impl_;
  try {
    run_on(
        rt::make_io_strand(i.ex),
        [](Impl& i) -> asio::awaitable<void> {
          // The technician goes first so that it does not dial again. The accept loop has to end
          // before the list is taken, or a connection could join after the swap and be missed.
          co_await rt::stop_task(i.technician_task);
          co_await rt::stop_task(i.echo_task);
          std::list<rt::Task> connections;
          {
            // Moved out under the lock so that the lock is not held across the awaits below.
            std::lock_guard lk(i.echo->m);
            connections.swap(i.echo->connections);
          }
          for (auto& t : connections) co_await rt::stop_task(t);
        }(i),
        kShutdownLimit);
  } catch (const std::exception&) {
    // A coroutine that did not end in time ends with the runtime.
  }
  i.relay.reset();
}

// The reference is valid only until the next restart_relay(), which replaces the object.
TestRelay& TunnelFixture::relay() { return *impl_->relay; }

const std::string& TunnelFixture::token() const { return impl_->opt.token; }

std::string TunnelFixture::customer_url() const { return impl_->relay->customer_url(impl_->opt.token); }

std::uint16_t TunnelFixture::echo_port() const { return impl_->echo_port; }

std::uint16_t TunnelFixture::technician_port() const { return impl_->technician_port; }

const std::shared_ptr<mux::TunnelStats>& TunnelFixture::technician_stats() const { return impl_->technician_stats; }

void TunnelFixture::restart_relay() {
  Impl& i = *impl_;
  // The old relay has to give up the port before the new one can bind it. Settings made through
  // relay() belonged to the old object and must be made again.
  i.relay.reset();
  i.relay = relay_on_the_same_port(i.ex, i.opt.relay);
}

bool TunnelFixture::wait_paired(std::chrono::milliseconds limit) const {
  return impl_->relay->wait_paired(impl_->opt.token, limit);
}

std::string TunnelFixture::echo_through(const std::string& payload, std::chrono::milliseconds limit) {
  // The extra 5 s let echo_once reach its own limit first and return a partial result. Its write
  // is not raced against its timer, so this outer limit is the one that applies there.
  return run_on(rt::make_io_strand(impl_->ex), echo_once(technician_port(), payload, limit), limit + 5s);
}

}  // namespace nebu::testing
