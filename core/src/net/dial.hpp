#pragma once
// The relay dialler: one endpoint URL in, an open WebSocket or one DialError
// out. Stages in order, each with its own limit, under an overall limit:
// URL check, name resolution, TCP connect attempts to the addresses (started
// 250 ms apart, the first that connects wins), the upgrade request and TLS
// set-up, and the TLS and WebSocket handshake.
//
// Abandoning a dial (its overall limit, or cancelling the coroutine) closes
// the connection it holds at once. TCP attempts already started and a name
// lookup already handed to the system resolver are not stopped: they run to
// their own end, and a socket that connects late is closed unused.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/dial_error.hpp"
#include "net/resolver.hpp"
#include "rt/asio.hpp"
#include "rt/result.hpp"
#include "ws/ws.hpp"

namespace nebu::net {

inline constexpr std::string_view kNetTarget = "nebu_bridge_core::net";

// The time between the starts of two TCP attempts.
inline constexpr std::chrono::milliseconds kAttemptSpacing{250};

struct DialTimeouts {
  std::chrono::nanoseconds dns = std::chrono::seconds(4);
  std::chrono::nanoseconds connect = std::chrono::seconds(6);
  std::chrono::nanoseconds handshake = std::chrono::seconds(10);
  std::chrono::nanoseconds overall = std::chrono::seconds(22);

  // The defaults with NEBU_BRIDGE_DNS_TIMEOUT_MS, NEBU_BRIDGE_CONNECT_TIMEOUT_MS
  // and NEBU_BRIDGE_OVERALL_TIMEOUT_MS applied: a decimal number of
  // milliseconds ("+" allowed, nothing else), raised to 500 ms (DNS,
  // connect) or 2000 ms (overall). Other values are ignored.
  static DialTimeouts from_env();

  bool operator==(const DialTimeouts&) const = default;
};

// One environment value as DialTimeouts::from_env reads it: nullopt when it
// is absent or not a valid number, else the value raised to `floor`. Values
// too large for a duration become the largest one (no limit in practice).
std::optional<std::chrono::nanoseconds> timeout_from_env_value(const char* value, std::chrono::milliseconds floor);

using DialResult = rt::Result<ws::WsPtr, DialError>;

// Runs dial_relay under the overall limit; a dial that has its result when
// the limit passes keeps it. Null `resolver`: the system's.
asio::awaitable<DialResult> connect_relay(std::string url, std::optional<std::filesystem::path> extra_ca,
                                          DialTimeouts timeouts, std::shared_ptr<Resolver> resolver = nullptr);

// The staged dial without the overall limit.
asio::awaitable<DialResult> dial_relay(std::string url, std::optional<std::filesystem::path> extra_ca,
                                       DialTimeouts timeouts, std::shared_ptr<Resolver> resolver = nullptr);

// How one TCP connect attempt ended.
struct TcpAttemptEnd {
  enum class Outcome { Connected, Failed, TimedOut };
  asio::ip::tcp::endpoint addr;
  Outcome outcome = Outcome::TimedOut;
  std::optional<asio::ip::tcp::socket> socket;  // Connected
  error_code error;                             // Failed
};

// Connects to one address within `limit` (no limit when the deadline cannot
// be represented).
asio::awaitable<TcpAttemptEnd> tcp_attempt(asio::ip::tcp::endpoint addr, std::chrono::nanoseconds limit);

// The resolver's answer without repeats (same family, address and port, and
// for IPv6 flow label and scope id; the first occurrence stays), IPv4 before
// IPv6, otherwise in the resolver's order.
std::vector<asio::ip::tcp::endpoint> order_addresses(const std::vector<asio::ip::tcp::endpoint>& addrs);

// An address as the log shows it: 1.2.3.4:443, [::1]:443, [fe80::1%2]:443.
std::string endpoint_text(const asio::ip::tcp::endpoint& ep);

}  // namespace nebu::net
