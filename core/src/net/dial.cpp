#include "net/dial.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "logging/log.hpp"
#include "net/duration.hpp"
#include "net/io_error.hpp"
#include "net/tls.hpp"
#include "net/url.hpp"
#include "platform/platform.hpp"
#include "rt/queue.hpp"
#include "rt/strand.hpp"
#include "rt/task.hpp"

namespace nebu::net {

namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;
using namespace asio::experimental::awaitable_operators;

// The instant `limit` after `start`, or none when it cannot be represented
// (such a limit is no limit).
std::optional<Clock::time_point> deadline_after(Clock::time_point start, nanoseconds limit) {
  if (limit.count() < 0) limit = nanoseconds(0);
  if (limit > Clock::time_point::max() - start) return std::nullopt;
  return start + std::chrono::duration_cast<Clock::duration>(limit);
}


nanoseconds since(Clock::time_point start) { return std::chrono::duration_cast<nanoseconds>(Clock::now() - start); }

DialError make_error(std::string message, DialStage stage, ErrorCode code,
                     std::optional<nanoseconds> elapsed = std::nullopt) {
  DialError e;
  e.message = std::move(message);
  e.stage = stage;
  e.code = code;
  e.elapsed = elapsed;
  return e;
}

// When the coroutine awaiting a `||` race is cancelled, both branches end
// with the cancellation and Asio reports them as multiple_exceptions; this
// rethrows the first, so that the caller sees the plain cancellation it is.
template <class T>
asio::awaitable<T> unwrap_race(asio::awaitable<T> race) {
  try {
    co_return co_await std::move(race);
  } catch (const asio::multiple_exceptions& e) {
    std::rethrow_exception(e.first_exception());
  }
}

// Waits until the queue has a value (or has closed): true; or until the
// deadline passes first: false. No deadline: waits for the queue alone.
template <class T>
asio::awaitable<bool> wait_until(rt::Receiver<T>& rx, std::optional<Clock::time_point> deadline) {
  if (!deadline) {
    co_await rx.wait_ready();
    co_return true;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
  auto which = co_await unwrap_race(rx.wait_ready() || timer.async_wait(asio::use_awaitable));
  co_return which.index() == 0;
}

// --- stage tasks, spawned on strands of their own -----------------------

asio::awaitable<void> resolve_into(std::shared_ptr<Resolver> resolver, std::string host, std::uint16_t port,
                                   rt::Sender<std::optional<ResolveResult>> tx) {
  std::optional<ResolveResult> answer;
  try {
    answer.emplace(co_await resolver->resolve(host, port));
  } catch (const std::exception& e) {
    answer.emplace(rt::Err(std::string(e.what())));
  }
  tx.force_send(std::move(answer));  // dropped when the dial has moved on
}

// What an attempt task reports: its end, or why it ended without one.
struct AttemptReport {
  std::optional<TcpAttemptEnd> end;
  std::string failure;
};

asio::awaitable<void> run_attempt(tcp::endpoint addr, nanoseconds limit, rt::Sender<AttemptReport> tx) {
  AttemptReport report;
  try {
    report.end.emplace(co_await tcp_attempt(addr, limit));
  } catch (const std::exception& e) {
    report.failure = e.what();
  }
  // When the dial has let go of this attempt the report, with a socket that
  // connected late, is dropped here: the socket closes unused.
  tx.force_send(std::move(report));
}

asio::awaitable<void> run_handshake(tcp::socket socket, ws::ClientHandshake how,
                                    std::shared_ptr<asio::ssl::context> tls, rt::Sender<ws::ClientResult> tx) {
  ws::ClientResult result;
  try {
    result = co_await ws::client_handshake(std::move(socket), std::move(how));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // the dial let go of it
    result.failure = ws::HandshakeFailure{ws::HandshakeFailure::Kind::Io, e.code().message(), {}, 0, 0};
  } catch (const std::exception& e) {
    // Setting up the stream failed (the TLS library, memory): a failed
    // handshake of this dial, not an error of the process.
    result.failure = ws::HandshakeFailure{ws::HandshakeFailure::Kind::Other, e.what(), {}, 0, 0};
  }
  tls.reset();  // the TLS stream holds its own reference to the configuration
  tx.force_send(std::move(result));
}

bool same_endpoint(const tcp::endpoint& a, const tcp::endpoint& b) {
  if (a.protocol() != b.protocol() || a.port() != b.port()) return false;
  if (a.address().is_v4()) return a.address() == b.address();
  const auto* x = reinterpret_cast<const sockaddr_in6*>(a.data());
  const auto* y = reinterpret_cast<const sockaddr_in6*>(b.data());
  return std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0 &&
         x->sin6_flowinfo == y->sin6_flowinfo && x->sin6_scope_id == y->sin6_scope_id;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace

// --- limits ----------------------------------------------------------------

std::optional<nanoseconds> timeout_from_env_value(const char* value, std::chrono::milliseconds floor) {
  if (!value) return std::nullopt;
  auto ms = parse_u64(value);
  if (!ms) return std::nullopt;
  std::uint64_t v = std::max<std::uint64_t>(*ms, static_cast<std::uint64_t>(floor.count()));
  constexpr std::uint64_t max_ms = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1'000'000;
  if (v > max_ms) return nanoseconds::max();
  return nanoseconds(static_cast<std::int64_t>(v) * 1'000'000);
}

DialTimeouts DialTimeouts::from_env() {
  using std::chrono::milliseconds;
  DialTimeouts t;
  if (auto v = timeout_from_env_value(std::getenv("NEBU_BRIDGE_DNS_TIMEOUT_MS"), milliseconds(500))) t.dns = *v;
  if (auto v = timeout_from_env_value(std::getenv("NEBU_BRIDGE_CONNECT_TIMEOUT_MS"), milliseconds(500)))
    t.connect = *v;
  if (auto v = timeout_from_env_value(std::getenv("NEBU_BRIDGE_OVERALL_TIMEOUT_MS"), milliseconds(2000)))
    t.overall = *v;
  return t;
}

// --- addresses -------------------------------------------------------------

std::vector<tcp::endpoint> order_addresses(const std::vector<tcp::endpoint>& addrs) {
  std::vector<tcp::endpoint> out;
  for (const auto& a : addrs) {
    bool repeat = std::any_of(out.begin(), out.end(), [&](const tcp::endpoint& b) { return same_endpoint(a, b); });
    if (!repeat) out.push_back(a);
  }
  std::stable_partition(out.begin(), out.end(), [](const tcp::endpoint& e) { return e.address().is_v4(); });
  return out;
}

std::string endpoint_text(const tcp::endpoint& ep) {
  if (ep.address().is_v4()) return ep.address().to_string() + ":" + std::to_string(ep.port());
  auto v6 = ep.address().to_v6();
  std::string text = asio::ip::address_v6(v6.to_bytes()).to_string();
  if (v6.scope_id() != 0) text += "%" + std::to_string(v6.scope_id());
  return "[" + text + "]:" + std::to_string(ep.port());
}

// --- one TCP attempt -------------------------------------------------------

asio::awaitable<TcpAttemptEnd> tcp_attempt(tcp::endpoint addr, nanoseconds limit) {
  auto deadline = deadline_after(Clock::now(), limit);
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(rt::plain_executor(ex));
  TcpAttemptEnd end;
  end.addr = addr;
  error_code ec;
  if (deadline) {
    asio::steady_timer timer(ex, *deadline);
    auto which = co_await (socket.async_connect(addr, asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (which.index() == 1) {
      end.outcome = TcpAttemptEnd::Outcome::TimedOut;
      co_return end;
    }
    ec = std::get<0>(std::get<0>(which));
  } else {
    auto [e] = co_await socket.async_connect(addr, asio::as_tuple(asio::use_awaitable));
    ec = e;
  }
  if (ec) {
    end.outcome = TcpAttemptEnd::Outcome::Failed;
    end.error = ec;
    co_return end;
  }
  end.outcome = TcpAttemptEnd::Outcome::Connected;
  end.socket.emplace(std::move(socket));
  co_return end;
}

// --- the staged dial -------------------------------------------------------

asio::awaitable<DialResult> dial_relay(std::string url, std::optional<std::filesystem::path> extra_ca,
                                       DialTimeouts timeouts, std::shared_ptr<Resolver> resolver) {
  if (!resolver) resolver = default_resolver();
  const auto ex = rt::plain_executor(co_await asio::this_coro::executor);

  // 1. URL
  auto parsed = WsUrl::parse(url);
  if (!parsed) co_return rt::Err(std::move(parsed.error()));
  const WsUrl u = std::move(parsed.value());
  const std::string host_port = u.host + ":" + std::to_string(u.port);

  // 2. DNS
  std::vector<tcp::endpoint> addrs;
  {
    const auto dns_start = Clock::now();
    auto [tx, rx] = rt::make_queue<std::optional<ResolveResult>>(1);
    rt::spawn_detached(rt::make_io_strand(ex), resolve_into(resolver, u.host, u.port, std::move(tx)));
    if (!co_await wait_until(rx, deadline_after(dns_start, timeouts.dns)))
      co_return rt::Err(make_error(host_port + " did not resolve within " + duration_debug(timeouts.dns),
                                   DialStage::Dns, ErrorCode::DnsTimeout, since(dns_start)));
    std::optional<ResolveResult> answer;
    if (rx.try_recv(answer) != rt::TryRecv::Value || !answer)
      co_return rt::Err(make_error(host_port + ": resolver ended without an answer", DialStage::Dns, ErrorCode::Dns,
                                   since(dns_start)));
    if (!*answer)
      co_return rt::Err(make_error(host_port + ": " + answer->error(), DialStage::Dns, ErrorCode::Dns, since(dns_start)));
    addrs = order_addresses(answer->value());
    if (addrs.empty())
      co_return rt::Err(make_error(host_port + " resolved to no addresses", DialStage::Dns, ErrorCode::Dns));
  }

  // 3. TCP
  std::optional<tcp::socket> socket;
  {
    const auto tcp_start = Clock::now();
    auto [first_tx, rx] = rt::make_queue<AttemptReport>(addrs.size());
    rt::Sender<AttemptReport> tx = std::move(first_tx);  // released once every attempt has started
    std::size_t next = 0;
    std::size_t running = 0;
    auto next_at = Clock::now();
    for (;;) {
      const auto now = Clock::now();
      if (next < addrs.size() && now >= next_at) {
        rt::spawn_detached(rt::make_io_strand(ex), run_attempt(addrs[next], timeouts.connect, tx));
        ++running;
        ++next;
        next_at = now + kAttemptSpacing;
        if (next == addrs.size()) tx.reset();
      }
      const bool more = next < addrs.size();
      if (running == 0 && !more)
        co_return rt::Err(
            make_error("no address could be reached", DialStage::Tcp, ErrorCode::Tcp, since(tcp_start)));

      if (!co_await wait_until(rx, more ? std::optional(next_at) : std::nullopt)) continue;  // next_at came

      AttemptReport report;
      auto got = rx.try_recv(report);
      if (got == rt::TryRecv::Empty) continue;
      if (got == rt::TryRecv::Closed) {
        // Every attempt still counted as running is gone without a report.
        for (; running > 0; --running)
          NEBU_LOG_DEBUG(kNetTarget, "tcp task cancelled", logging::display("error", "task ended without an outcome"));
        continue;
      }
      --running;
      if (!report.end) {
        NEBU_LOG_DEBUG(kNetTarget, "tcp task cancelled", logging::display("error", report.failure));
        continue;
      }
      TcpAttemptEnd& end = *report.end;
      const bool others = running > 0 || next < addrs.size();
      if (end.outcome == TcpAttemptEnd::Outcome::Connected) {
        error_code ignored;
        end.socket->set_option(tcp::no_delay(true), ignored);
        NEBU_LOG_DEBUG(kNetTarget, "tcp connected", logging::display("addr", endpoint_text(end.addr)));
        socket = std::move(end.socket);
        break;  // leaving the block lets go of the other attempts
      }
      if (end.outcome == TcpAttemptEnd::Outcome::Failed) {
        NEBU_LOG_DEBUG(kNetTarget, "tcp attempt failed", logging::display("addr", endpoint_text(end.addr)),
                       logging::display("error", io_error_text(end.error)));
        if (others) continue;
        DialError e = DialError::from_tcp(end.error);
        e.elapsed = since(tcp_start);
        co_return rt::Err(std::move(e));
      }
      // The attempt's connect limit passed.
      if (others) continue;
      co_return rt::Err(make_error("every address timed out", DialStage::Tcp, ErrorCode::TcpTimeout, since(tcp_start)));
    }
  }

  // 4. Upgrade request and TLS set-up
  auto request = build_upgrade_request(url);
  if (!request)
    co_return rt::Err(make_error("invalid handshake request: " + request.error(), DialStage::Url, ErrorCode::Url));
  std::shared_ptr<asio::ssl::context> tls;
  if (u.tls) {
    auto config = tls_client_config(extra_ca);
    if (!config) co_return rt::Err(DialError::tls_setup(config.error()));
    tls = std::move(config.value());
  }

  // 5. Handshake, limited by shutting the connection down under it (a timer
  // raced against the Beast handshake itself is not a reliable stop). The
  // handshake runs in a task of its own that hands its result over; any
  // return before that result also cancels the task (`handshake` dropped).
  const auto hs_start = Clock::now();
  ws::ClientHandshake how{request->host, request->target, tls.get(), u.host};
  auto [hs_tx, hs_rx] = rt::make_queue<ws::ClientResult>(1);
  // Shuts the connection down under a handshake that the limit ends (or that
  // the dial abandons while it waits), unless disarmed.
  platform::SocketBreaker breaker(static_cast<std::intptr_t>(socket->native_handle()));
  rt::Task handshake =
      rt::spawn(rt::make_io_strand(ex), run_handshake(std::move(*socket), std::move(how), tls, std::move(hs_tx)));
  socket.reset();
  tls.reset();

  if (!co_await wait_until(hs_rx, deadline_after(hs_start, timeouts.handshake))) {
    co_return rt::Err(make_error("handshake exceeded " + duration_debug(timeouts.handshake),
                                 u.tls ? DialStage::Tls : DialStage::Websocket,
                                 u.tls ? ErrorCode::TlsTimeout : ErrorCode::WsTimeout, since(hs_start)));
  }
  ws::ClientResult result;
  if (hs_rx.try_recv(result) != rt::TryRecv::Value) {
    co_return rt::Err(make_error("handshake ended without an answer", u.tls ? DialStage::Tls : DialStage::Websocket,
                                 u.tls ? ErrorCode::Tls : ErrorCode::Ws, since(hs_start)));
  }
  handshake.detach();
  if (!result.connection) {
    ws::HandshakeFailure failure;
    if (result.failure) failure = *result.failure;
    DialError e = DialError::from_handshake(failure, u.tls);
    e.elapsed = since(hs_start);
    co_return rt::Err(std::move(e));
  }
  breaker.disarm();
  NEBU_LOG_DEBUG(kNetTarget, "websocket handshake complete", logging::field("status", result.http_status),
                 logging::field("host", u.host));
  co_return std::move(result.connection);
}

namespace {
// dial_relay with a default-constructible result, for the parallel group.
asio::awaitable<std::optional<DialResult>> dial_for_race(std::string url, std::optional<std::filesystem::path> extra_ca,
                                                        DialTimeouts timeouts, std::shared_ptr<Resolver> resolver) {
  co_return co_await dial_relay(std::move(url), std::move(extra_ca), timeouts, std::move(resolver));
}
}  // namespace

asio::awaitable<DialResult> connect_relay(std::string url, std::optional<std::filesystem::path> extra_ca,
                                          DialTimeouts timeouts, std::shared_ptr<Resolver> resolver) {
  const auto start = Clock::now();
  auto deadline = deadline_after(start, timeouts.overall);
  if (!deadline) co_return co_await dial_relay(std::move(url), std::move(extra_ca), timeouts, std::move(resolver));
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, *deadline);
  // Whichever ends first stops the other; the group returns once both have
  // ended, so an abandoned dial has closed what it held by then.
  auto [order, dial_failure, dial_result, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, dial_for_race(std::move(url), std::move(extra_ca), timeouts, std::move(resolver)),
                         asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // A dial that has its result keeps it, even when the limit passed in the
  // same turn.
  if (!dial_failure && dial_result) co_return std::move(*dial_result);
  if (order[0] == 1 && !timer_ec)
    co_return rt::Err(make_error("dial did not finish within " + duration_debug(timeouts.overall),
                                 DialStage::Websocket, ErrorCode::Timeout, since(start)));
  // Cancelled from outside (or the dial broke): pass it on.
  if (dial_failure) std::rethrow_exception(dial_failure);
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace nebu::net
