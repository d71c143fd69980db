#include "tunnel/tunnel.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "logging/log.hpp"
#include "mux/mux.hpp"
#include "net/backoff.hpp"
#include "net/relay_pool.hpp"

namespace nebu::customer {

using namespace asio::experimental::awaitable_operators;

std::string endpoint_label(std::string_view url) {
  if (url.starts_with("wss://"))
    url.remove_prefix(6);
  else if (url.starts_with("ws://"))
    url.remove_prefix(5);
  return std::string(url.substr(0, url.find_first_of("/?")));
}

net::ErrorCode classify_tunnel_error(std::string_view text) {
  if (text.find("E-HEARTBEAT") != std::string_view::npos) return net::ErrorCode::Heartbeat;
  if (text.find("E-PROTO") != std::string_view::npos) return net::ErrorCode::Ws;
  return net::ErrorCode::Tunnel;
}

std::string detail::relay_close_detail(const std::optional<ws::CloseFrame>& close) {
  if (!close) return std::string(kRelayClosedDetail);
  std::string text = fmt::format("relay closed the tunnel: {}", close->code);
  if (!close->reason.empty()) {
    text += ' ';
    // The reason is the relay's own text: a line break or other control
    // character in it would break the line it is shown in.
    for (const char c : close->reason) text += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
  }
  return text;
}

bool detail::wall_clock_ran_ahead(std::chrono::nanoseconds mono_advance, std::chrono::nanoseconds wall_advance) {
  if (wall_advance < std::chrono::nanoseconds::zero()) wall_advance = std::chrono::nanoseconds::zero();
  return wall_advance - mono_advance > kResumeAhead;
}

namespace {

// Why the next round is needed: the latest failure of a dial or ending of a
// connection.
struct Failure {
  net::ErrorCode code = net::ErrorCode::Tunnel;
  std::string text;
};

// The run as an optional: racing it against the stop needs a result that
// can be made empty.
asio::awaitable<std::optional<mux::MuxResult>> mux_run(ws::WsPtr ws, mux::MuxConfig config,
                                                       std::shared_ptr<mux::TunnelStats> stats) {
  co_return co_await mux::run_mux(std::move(ws), std::move(config), std::move(stats));
}

void log_dial_failure(const std::string& url, const net::DialError& error) {
  NEBU_LOG_WARN(kTunnelTarget, "relay connection failed", logging::display("endpoint", endpoint_label(url)),
                logging::field("code", net::as_str(error.code)), logging::field("stage", net::as_str(error.stage)),
                logging::display("detail", error.message));
}

}  // namespace

asio::awaitable<void> run_tunnel(TunnelConfig config, std::shared_ptr<SharedStatus> status, StopSignal stop) {
  co_await detail::run_tunnel(std::move(config), std::move(status), std::move(stop), detail::TunnelOptions{});
}

asio::awaitable<void> detail::run_tunnel(TunnelConfig config, std::shared_ptr<SharedStatus> status, StopSignal stop,
                                         TunnelOptions options) {
  const auto ex = co_await asio::this_coro::executor;
  const std::string dial_addr = fmt::format("127.0.0.1:{}", config.adb_port);
  const net::RelayPool pool(std::move(config.relay_urls));
  net::Backoff backoff{options.backoff_base, options.backoff_cap, 0};
  const DialRoundOptions round_options{config.extra_ca, config.timeouts, options.resolver, options.endpoint_spacing};
  MonoTime last_mono = options.mono_now();
  WallTime last_wall = options.wall_now();
  std::optional<Failure> last_failure;  // never cleared once set

  for (;;) {
    if (stop.stopped()) break;

    // The clock test spans the previous round, run and wait; it decides the
    // wait at the end of this iteration.
    const MonoTime mono = options.mono_now();
    const WallTime wall = options.wall_now();
    const bool resumed = wall_clock_ran_ahead(mono - last_mono, wall - last_wall);
    last_mono = mono;
    last_wall = wall;
    // The last connection stood long enough to count as established.
    bool stood = false;

    const std::vector<std::string> urls = pool.urls();
    RoundEnd round = co_await dial_round(urls, round_options);

    if (!round.win) {
      // An empty list fails with no failure: nothing logged, nothing shown.
      for (const RoundFailure& f : round.failures) {
        log_dial_failure(urls[f.position], f.error);
        std::string text = f.error.to_string();
        status->update([&text](SessionStatus& s) { s.last_error = text; });
        last_failure = Failure{f.error.code, std::move(text)};
      }
    } else {
      RoundWin& win = *round.win;
      const auto dial_ms = std::chrono::duration_cast<std::chrono::milliseconds>(win.dial_time).count();
      NEBU_LOG_INFO(kTunnelTarget, "relay connection established",
                    logging::display("endpoint", endpoint_label(urls[win.position])),
                    logging::field("dial_ms", static_cast<std::uint64_t>(dial_ms)));
      const MonoTime since = options.mono_now();
      const std::size_t position = win.position;
      status->update([since, position](SessionStatus& s) {
        s.tunnel_state = tunnel_state::Connected{since};
        s.active_relay = position;
        s.last_error.reset();
      });

      mux::MuxConfig mux_config;
      mux_config.dial_addr = dial_addr;
      mux_config.role = mux::MuxRole::dialer;
      mux_config.connect_timeout = options.connect_timeout;
      mux_config.ping_interval = options.ping_interval;
      mux_config.pong_timeout = options.pong_timeout;
      mux_config.no_traffic_timeout = options.no_traffic_timeout;
      const std::shared_ptr<mux::TunnelStats> stats = status->stats();

      // A stop drops the run where it waits (no teardown) and ends the task
      // at once; its streams are not counted.
      auto ended = co_await (mux_run(std::move(win.connection), std::move(mux_config), stats) || stop.wait());
      if (ended.index() == 1) break;

      // A relay that takes the upgrade and closes straight away (a common way
      // to turn a token down) would otherwise be dialled again at the
      // shortest wait for ever: only a connection that stood starts the
      // back-off afresh.
      stood = options.mono_now() - since >= options.established_after;
      if (stood) backoff.attempt = 0;

      const std::uint64_t opened = stats->streams_opened.load();
      status->update([opened](SessionStatus& s) { s.streams_opened += opened; });
      mux::MuxResult& result = *std::get<0>(ended);
      if (!result) {
        const net::ErrorCode code = classify_tunnel_error(result.error());
        NEBU_LOG_WARN(kTunnelTarget, "tunnel ended", logging::display("error", result.error()),
                      logging::field("code", net::as_str(code)));
        last_failure = Failure{code, std::move(result.error())};
      } else {
        NEBU_LOG_INFO(kTunnelTarget, "tunnel closed by the relay");
        const std::optional<ws::CloseFrame>& close = result.value().close;
        std::string text = detail::relay_close_detail(close);
        // The relay said why: the support report shows it too.
        if (close) status->update([&text](SessionStatus& s) { s.last_error = text; });
        last_failure = Failure{net::ErrorCode::Tunnel, std::move(text)};
      }
    }

    if (stop.stopped()) break;

    // After a sleep the back-off is left as it was.
    const std::chrono::nanoseconds delay = resumed ? options.resume_wait : backoff.next_delay();
    const Failure reason = last_failure.value_or(Failure{net::ErrorCode::Tunnel, std::string(kNoFailureDetail)});
    const MonoTime until = options.mono_now() + delay;
    const std::uint32_t attempt = backoff.attempt;
    status->update([&reason, until, attempt](SessionStatus& s) {
      s.tunnel_state = tunnel_state::Retrying{std::string(net::as_str(reason.code)), std::string(net::hint(reason.code)),
                                              reason.text, until, attempt};
    });
    // A connection that stood resets the count once its own wait is shown,
    // so the first failed round after it waits the shortest delay again.
    if (stood) backoff.attempt = 0;

    asio::steady_timer timer(ex, delay);
    auto waited = co_await (timer.async_wait(asio::use_awaitable) || stop.wait());
    if (waited.index() == 1) break;
  }

  status->update([](SessionStatus& s) { s.tunnel_state = tunnel_state::Disconnected{}; });
}

}  // namespace nebu::customer
