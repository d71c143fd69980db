#pragma once
// How reaching the relay failed: one value with the stage, a short code with
// a fixed hint for the customer, the message, and where known the HTTP status
// of a refused upgrade and how long the failed stage had run.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rt/asio.hpp"

namespace nebu::ws {
struct HandshakeFailure;
}

namespace nebu::net {

struct TlsConfigError;

enum class DialStage : std::uint8_t {
  Url = 0,
  Dns = 1,
  Tcp = 2,
  Tls = 3,
  Websocket = 4,
};

// "url", "dns", "tcp", "tls", "websocket".
std::string_view as_str(DialStage stage);

enum class ErrorCode : std::uint8_t {
  Url = 0,
  DnsTimeout = 1,
  Dns = 2,
  TcpTimeout = 3,
  TcpRefused = 4,
  TcpUnreachable = 5,
  Tcp = 6,
  TlsTimeout = 7,
  TlsCert = 8,
  Tls = 9,
  WsTimeout = 10,
  WsRejected = 11,
  Ws = 12,
  RelayBusy = 13,
  Attempts = 14,
  Timeout = 15,
  Heartbeat = 16,
  Tunnel = 17,
};

inline constexpr int kErrorCodeCount = 18;

// The code itself, e.g. "E-TCP-REFUSED".
std::string_view as_str(ErrorCode code);
// The fixed one-line hint shown to the customer.
std::string_view hint(ErrorCode code);

// The code of an upgrade refused with this HTTP status: 429 and 500 to 599
// mean a busy relay, everything else a refusal.
ErrorCode refused_upgrade_code(std::uint16_t status);

struct DialError {
  std::string message;
  std::optional<std::chrono::nanoseconds> elapsed;
  std::optional<std::uint16_t> http_status;
  DialStage stage = DialStage::Url;
  ErrorCode code = ErrorCode::Url;

  // "CODE [stage] message", then " (HTTP status)" and " after Nms" when known.
  std::string to_string() const;

  // A failed TCP connect: stage "tcp", classified by the kind of I/O error.
  static DialError from_tcp(const error_code& ec);
  // A failed opening handshake (TLS included on wss://).
  static DialError from_handshake(const ws::HandshakeFailure& failure, bool tls);
  // A TLS client configuration that could not be built.
  static DialError tls_setup(const TlsConfigError& error);
};

}  // namespace nebu::net
