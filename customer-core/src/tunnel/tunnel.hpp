#pragma once
// The relay tunnel task of a customer session.
//
// It keeps the session's one relay connection and repeats, until it is
// stopped:
//   1. a dial round over the relay endpoints (dial_round.hpp);
//   2. on a win, the multiplexer in the dialer role over that connection,
//      towards the local ADB server at 127.0.0.1:`adb_port`;
//   3. a wait: the reconnect back-off, or a short pause when the wall clock
//      ran far ahead of the monotonic clock since the previous iteration
//      began (the PC slept: the back-off gathered before the sleep means
//      nothing now). The back-off starts afresh only after a connection
//      that stood (kEstablishedAfter); one the relay ends sooner, as a relay
//      that turns the token down right after the upgrade does, counts like
//      a failed round, so such a relay is not dialled several times a second.
// It writes the relay side of the shared status: Connected on a win (with
// the winner's position as `active_relay`), Retrying with the reason and the
// next try before every wait, Disconnected when it ends on a stop; the dial
// failures and the relay's reason for a close go to `last_error`, and each
// connection's stream count is added to `streams_opened` when the connection
// ends by itself.
//
// A stop (the signal set, or the session's handle dropped) is seen between
// the steps, during the multiplexer run (which is then dropped at once,
// without its teardown) and during the wait; a dial round runs to its end.
// The session may also cancel the task at any wait: it then writes nothing.
//
// The log shows an endpoint only as its host and port (`endpoint_label`):
// the endpoint URLs carry the customer token.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/dial_error.hpp"
#include "net/resolver.hpp"
#include "rt/asio.hpp"
#include "status/status.hpp"
#include "tunnel/dial_round.hpp"
#include "ws/ws.hpp"

namespace nebu::customer {

// Log target of the tunnel task.
inline constexpr std::string_view kTunnelTarget = "nebu_bridge_customer_core::tunnel";

// Reconnect back-off: 600 ms doubling per failed round, at most 20 s.
inline constexpr std::chrono::milliseconds kBackoffBase{600};
inline constexpr std::chrono::seconds kBackoffCap{20};
// The wall clock running this much further than the monotonic clock between
// two iterations means the PC slept (the monotonic clock stops meanwhile)...
inline constexpr std::chrono::seconds kResumeAhead{20};
// ...and the next round then follows after this pause instead of the back-off.
inline constexpr std::chrono::milliseconds kResumeWait{100};

// A connection counts as established, and so starts the back-off afresh,
// once its multiplexer has run this long. A relay that refuses the token or
// the client after the upgrade closes within a round trip or a lookup on its
// side, well inside this; the first heartbeat Ping goes out at 5 s, so a
// connection that outlived it carried a working tunnel. Any real session
// lasts far longer, and the restart of its relay is redialled at the
// shortest wait.
inline constexpr std::chrono::seconds kEstablishedAfter{10};

// The detail of a Retrying before any failure, and after the relay ended the
// connection without a close frame (one with a frame shows its code and
// reason: relay_close_detail).
inline constexpr std::string_view kNoFailureDetail = "disconnected";
inline constexpr std::string_view kRelayClosedDetail = "relay closed the tunnel (restart or replacement)";

// Keeps the relay tunnel up until `stop` is seen: dial rounds over the
// endpoints, the multiplexer in the dialer role towards 127.0.0.1 at
// `config.adb_port`, reconnects with back-off. Publishes Connected, Retrying
// and Disconnected into `status`. Ends by itself only on a stop; otherwise
// its owner cancels it at whatever wait it is in.
asio::awaitable<void> run_tunnel(TunnelConfig config, std::shared_ptr<SharedStatus> status, StopSignal stop);

// "host:port" of an endpoint URL, for the log (never the token).
std::string endpoint_label(std::string_view url);

// The code of a multiplexer ending: E-HEARTBEAT, E-WS or E-TUNNEL.
net::ErrorCode classify_tunnel_error(std::string_view text);

namespace detail {

using WallTime = std::chrono::system_clock::time_point;

// What the task takes from its surroundings, so that a test can set it:
// the two clocks, the name lookup of the dials and the fixed durations.
struct TunnelOptions {
  // The monotonic clock of the clock test and of the status instants
  // (Connected's `since`, Retrying's `until`); the waits themselves are
  // timers of the runtime.
  std::function<MonoTime()> mono_now = [] { return std::chrono::steady_clock::now(); };
  // The wall clock (UTC system time) of the clock test.
  std::function<WallTime()> wall_now = [] { return std::chrono::system_clock::now(); };
  std::shared_ptr<net::Resolver> resolver;  // null: the system's
  std::chrono::nanoseconds endpoint_spacing = kEndpointSpacing;
  std::chrono::nanoseconds backoff_base = kBackoffBase;
  std::chrono::nanoseconds backoff_cap = kBackoffCap;
  std::chrono::nanoseconds resume_wait = kResumeWait;
  std::chrono::nanoseconds established_after = kEstablishedAfter;
  // The multiplexer's limits.
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration ping_interval = std::chrono::seconds(5);
  std::chrono::steady_clock::duration pong_timeout = std::chrono::seconds(12);
  std::chrono::steady_clock::duration no_traffic_timeout = std::chrono::seconds(120);
};

asio::awaitable<void> run_tunnel(TunnelConfig config, std::shared_ptr<SharedStatus> status, StopSignal stop,
                                 TunnelOptions options);

// The detail of a wait after the relay ended the connection by itself: its
// close code and reason when it sent a close frame ("relay closed the
// tunnel: 1008 unknown token"), else kRelayClosedDetail.
std::string relay_close_detail(const std::optional<ws::CloseFrame>& close);

// True when, between two readings, the wall clock advanced more than
// kResumeAhead further than the monotonic clock; a wall clock that went back
// counts as no advance.
bool wall_clock_ran_ahead(std::chrono::nanoseconds mono_advance, std::chrono::nanoseconds wall_advance);

}  // namespace detail

}  // namespace nebu::customer
