/*
 * Turns a socket error, a handshake failure or a TLS configuration error into one DialError and
 * renders it as text. Each factory picks a stage and a code and builds the value through make,
 * which leaves http_status and elapsed empty. A refused upgrade then gets its status filled in,
 * while elapsed stays unset here and is printed only if a caller sets it. Code texts and hints
 * come from one constant table indexed by the enum value, so its rows and the enumeration must
 * change together.
 */
#include "net/dial_error.hpp"

#include <array>

#include "net/io_error.hpp"
#include "net/tls.hpp"
#include "ws/ws.hpp"

namespace nebu::net {

namespace {

// One row of the table. Both views point at string literals, so results of as_str and hint stay
// valid for the whole program.
struct CodeInfo {
  std::string_view text;
  std::string_view hint;
};

// In the order of the enumeration.
constexpr std::array<CodeInfo, kErrorCodeCount> kCodes{{
    {"E-URL", "relay_url galat hai (wss://host[:port] chahiye)"},
    {"E-DNS-TIMEOUT", "DNS slow/blocked \u2014 1.1.1.1 ya 8.8.8.8 try karo"},
    {"E-DNS", "relay host resolve nahi hua \u2014 naam/typo check karo"},
    {"E-TCP-TIMEOUT", "port 443 block hai \u2014 firewall/proxy check karo"},
    {"E-TCP-REFUSED", "relay port band hai \u2014 server/port check karo"},
    {"E-TCP-UNREACHABLE", "network route nahi hai \u2014 internet check karo"},
    {"E-TCP", "TCP connect fail \u2014 network/cable check karo"},
    {"E-TLS-TIMEOUT", "TLS handshake slow \u2014 proxy/SSL inspection check karo"},
    {"E-TLS-CERT", "TLS certificate verify fail \u2014 MITM/AV ya galat CA"},
    {"E-TLS", "TLS setup fail \u2014 OS roots/time check karo"},
    {"E-WS-TIMEOUT", "handshake timeout \u2014 relay load ya packet loss"},
    {"E-WS-REJECTED", "relay ne connection reject kiya (403/409/429)"},
    {"E-WS", "relay ne galat jawab diya \u2014 version mismatch"},
    {"E-RELAY-BUSY", "relay full hai \u2014 thodi der baad retry"},
    {"E-ATTEMPTS", "bahut attempts fail \u2014 relay/network check karo"},
    {"E-TIMEOUT", "connection total timeout \u2014 network bahut slow"},
    {"E-HEARTBEAT", "tunnel silently mar gaya \u2014 reconnect ho raha hai"},
    {"E-TUNNEL", "relay ne tunnel band kiya \u2014 reconnect ho raha hai"},
}};

DialError make(std::string message, DialStage stage, ErrorCode code) {
  DialError e;
  e.message = std::move(message);
  e.stage = stage;
  e.code = code;
  return e;
}

}  // namespace

std::string_view as_str(DialStage stage) {
  switch (stage) {
    case DialStage::Url: return "url";
    case DialStage::Dns: return "dns";
    case DialStage::Tcp: return "tcp";
    case DialStage::Tls: return "tls";
    case DialStage::Websocket: return "websocket";
  }
  // Reached only by a value outside the enumeration; having no default case lets compilers warn
  // when a new stage is not handled.
  return "websocket";
}

// The index is not range-checked, so the code must be a real enumerator. TcpRefused is 4 and
// selects the fifth row, "E-TCP-REFUSED".
std::string_view as_str(ErrorCode code) { return kCodes[static_cast<std::size_t>(code)].text; }
std::string_view hint(ErrorCode code) { return kCodes[static_cast<std::size_t>(code)].hint; }

ErrorCode refused_upgrade_code(std::uint16_t status) {
  // For example 429 and 503 give RelayBusy, while 403, 409 and 600 give WsRejected.
  if (status == 429 || (status >= 500 && status <= 599)) return ErrorCode::RelayBusy;
  return ErrorCode::WsRejected;
}

std::string DialError::to_string() const {
  std::string out;
  out += as_str(code);
  out += " [";
  out += as_str(stage);
  out += "] ";
  out += message;
  if (http_status) out += " (HTTP " + std::to_string(*http_status) + ")";
  if (elapsed) {
    // The cast drops the fraction, so 1,999,999 ns prints as 1ms; a negative duration is shown as
    // 0ms.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*elapsed).count();
    if (ms < 0) ms = 0;
    out += " after " + std::to_string(ms) + "ms";
  }
  return out;
}

// Starts from the general Tcp code and narrows it for four known errors. Host and network
// unreachable share one code and differ only in the message, which ends with the system's own
// text.
DialError DialError::from_tcp(const error_code& ec) {
  std::string_view fixed = "tcp connect failed";
  ErrorCode code = ErrorCode::Tcp;
  if (ec == asio::error::connection_refused) {
    fixed = "connection refused";
    code = ErrorCode::TcpRefused;
  } else if (ec == asio::error::host_unreachable) {
    fixed = "host unreachable";
    code = ErrorCode::TcpUnreachable;
  } else if (ec == asio::error::network_unreachable) {
    fixed = "network unreachable";
    code = ErrorCode::TcpUnreachable;
  } else if (ec == asio::error::timed_out) {
    fixed = "connect timed out";
    code = ErrorCode::TcpTimeout;
  }
  return make(std::string(fixed) + ": " + io_error_text(ec), DialStage::Tcp, code);
}

DialError DialError::from_handshake(const ws::HandshakeFailure& f, bool tls) {
  using Kind = ws::HandshakeFailure::Kind;
  switch (f.kind) {
    case Kind::Io:
      return tls ? make(f.text, DialStage::Tls, ErrorCode::Tls) : make(f.text, DialStage::Tcp, ErrorCode::Tcp);
    case Kind::TooManyHeaders:
      return make("Too many headers", DialStage::Websocket, ErrorCode::Ws);
    case Kind::MessageTooLong:
      return make("Message too long: " + std::to_string(f.size) + " > " + std::to_string(f.limit),
                  DialStage::Websocket, ErrorCode::Ws);
    case Kind::Protocol:
      return make(f.text, DialStage::Websocket, ErrorCode::Ws);
    case Kind::Url:
      return make(f.text, DialStage::Url, ErrorCode::Url);
    case Kind::Refused: {
      // A refusal that carries no status counts as 0, which refused_upgrade_code maps to
      // WsRejected.
      std::uint16_t status = f.http_status.value_or(0);
      DialError e = make("relay rejected the upgrade", DialStage::Websocket, refused_upgrade_code(status));
      e.http_status = status;
      return e;
    }
    case Kind::Other:
      // Leaves the switch for the fallback below, which blames TLS when it was in use and the
      // WebSocket stage otherwise.
      break;
  }
  return tls ? make(f.text, DialStage::Tls, ErrorCode::Tls) : make(f.text, DialStage::Websocket, ErrorCode::Ws);
}

DialError DialError::tls_setup(const TlsConfigError& error) {
  return make("tls setup: " + error.chain(), DialStage::Tls, ErrorCode::Tls);
}

}  // namespace nebu::net
