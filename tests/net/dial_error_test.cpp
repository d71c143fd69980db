// Dial error texts, hints, the text form and the classification rules.
#include <gtest/gtest.h>

#include "net/dial_error.hpp"
#include "net/tls.hpp"
#include "ws/ws.hpp"

using namespace std::chrono_literals;
using nebu::net::DialError;
using nebu::net::DialStage;
using nebu::net::ErrorCode;
namespace asio = nebu::asio;
namespace ws = nebu::ws;

// The table pins number, text and hint together, so reordering the enumerators or rewording a
// string fails here until the row is changed too. Hints are compared as whole strings, including
// the dashes and the Hindi wording.
TEST(ErrorCode, EveryCodeHasItsTextAndHint) {
  struct Case {
    ErrorCode code;
    int number;
    const char* text;
    const char* hint;
  };
  const Case cases[] = {
      {ErrorCode::Url, 0, "E-URL", "relay_url galat hai (wss://host[:port] chahiye)"},
      {ErrorCode::DnsTimeout, 1, "E-DNS-TIMEOUT", "DNS slow/blocked — 1.1.1.1 ya 8.8.8.8 try karo"},
      {ErrorCode::Dns, 2, "E-DNS", "relay host resolve nahi hua — naam/typo check karo"},
      {ErrorCode::TcpTimeout, 3, "E-TCP-TIMEOUT", "port 443 block hai — firewall/proxy check karo"},
      {ErrorCode::TcpRefused, 4, "E-TCP-REFUSED", "relay port band hai — server/port check karo"},
      {ErrorCode::TcpUnreachable, 5, "E-TCP-UNREACHABLE", "network route nahi hai — internet check karo"},
      {ErrorCode::Tcp, 6, "E-TCP", "TCP connect fail — network/cable check karo"},
      {ErrorCode::TlsTimeout, 7, "E-TLS-TIMEOUT", "TLS handshake slow — proxy/SSL inspection check karo"},
      {ErrorCode::TlsCert, 8, "E-TLS-CERT", "TLS certificate verify fail — MITM/AV ya galat CA"},
      {ErrorCode::Tls, 9, "E-TLS", "TLS setup fail — OS roots/time check karo"},
      {ErrorCode::WsTimeout, 10, "E-WS-TIMEOUT", "handshake timeout — relay load ya packet loss"},
      {ErrorCode::WsRejected, 11, "E-WS-REJECTED", "relay ne connection reject kiya (403/409/429)"},
      {ErrorCode::Ws, 12, "E-WS", "relay ne galat jawab diya — version mismatch"},
      {ErrorCode::RelayBusy, 13, "E-RELAY-BUSY", "relay full hai — thodi der baad retry"},
      {ErrorCode::Attempts, 14, "E-ATTEMPTS", "bahut attempts fail — relay/network check karo"},
      {ErrorCode::Timeout, 15, "E-TIMEOUT", "connection total timeout — network bahut slow"},
      {ErrorCode::Heartbeat, 16, "E-HEARTBEAT", "tunnel silently mar gaya — reconnect ho raha hai"},
      {ErrorCode::Tunnel, 17, "E-TUNNEL", "relay ne tunnel band kiya — reconnect ho raha hai"},
  };
  // Both enums must fit in one byte; a wider underlying type stops the build rather than a test
  // run.
  static_assert(sizeof(ErrorCode) == 1 && sizeof(DialStage) == 1);
  // The loop below checks just what the table lists, so the row count must match kErrorCodeCount
  // first. Raising the count to 19 without adding a row ends the test here.
  ASSERT_EQ(std::size(cases), static_cast<std::size_t>(nebu::net::kErrorCodeCount));
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.code), c.number);
    EXPECT_EQ(nebu::net::as_str(c.code), c.text);
    EXPECT_EQ(nebu::net::hint(c.code), c.hint) << c.text;
  }
}

TEST(DialStage, Texts) {
  EXPECT_EQ(nebu::net::as_str(DialStage::Url), "url");
  EXPECT_EQ(nebu::net::as_str(DialStage::Dns), "dns");
  EXPECT_EQ(nebu::net::as_str(DialStage::Tcp), "tcp");
  EXPECT_EQ(nebu::net::as_str(DialStage::Tls), "tls");
  EXPECT_EQ(nebu::net::as_str(DialStage::Websocket), "websocket");
}

TEST(DialError, TextFormAddsStatusAndWholeMillisecondsWhenKnown) {
  // Builds an error field by field, so a row can give any mix of known and unknown values. An
  // empty {} for the last two arguments leaves that optional unset, and to_string is then expected
  // to drop its part of the text.
  auto make = [](std::string msg, DialStage s, ErrorCode c, std::optional<std::chrono::nanoseconds> el,
                 std::optional<std::uint16_t> st) {
    DialError e;
    e.message = std::move(msg);
    e.stage = s;
    e.code = c;
    e.elapsed = el;
    e.http_status = st;
    return e;
  };
  struct Case {
    DialError e;
    const char* text;
  };
  // The order is code, stage in brackets, message, status, then time. Milliseconds are cut, not
  // rounded: 1999900us is 1999.9 ms and prints 1999ms, and 2000400us prints 2000ms. An elapsed
  // time of 0ns is still a known value, so it prints "after 0ms", while an unset one prints
  // nothing.
  const Case cases[] = {
      {make("empty authority", DialStage::Url, ErrorCode::Url, {}, {}), "E-URL [url] empty authority"},
      {make("relay rejected the upgrade", DialStage::Websocket, ErrorCode::WsRejected, 87ms, 403),
       "E-WS-REJECTED [websocket] relay rejected the upgrade (HTTP 403) after 87ms"},
      {make("x", DialStage::Tcp, ErrorCode::Tcp, 1999900us, {}), "E-TCP [tcp] x after 1999ms"},
      {make("x", DialStage::Tcp, ErrorCode::Tcp, 0ns, {}), "E-TCP [tcp] x after 0ms"},
      {make("x", DialStage::Websocket, ErrorCode::RelayBusy, {}, 503), "E-RELAY-BUSY [websocket] x (HTTP 503)"},
      {make("dial did not finish within 2s", DialStage::Websocket, ErrorCode::Timeout, 2000400us, {}),
       "E-TIMEOUT [websocket] dial did not finish within 2s after 2000ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
}

TEST(DialError, RefusedUpgradeStatusDecidesBetweenRejectedAndBusy) {
  struct Case {
    std::uint16_t status;
    ErrorCode code;
  };
  // 429 and the 5xx rows map to RelayBusy, the rest to WsRejected. The rows sit on the edges of
  // that range: 499 and 600 are rejected, 500 and 599 are busy. Even 200 counts as rejected,
  // because the failure kind already says that the upgrade was refused.
  const Case cases[] = {{401, ErrorCode::WsRejected}, {403, ErrorCode::WsRejected}, {409, ErrorCode::WsRejected},
                        {404, ErrorCode::WsRejected}, {400, ErrorCode::WsRejected}, {499, ErrorCode::WsRejected},
                        {600, ErrorCode::WsRejected}, {200, ErrorCode::WsRejected}, {429, ErrorCode::RelayBusy},
                        {500, ErrorCode::RelayBusy},  {503, ErrorCode::RelayBusy},  {599, ErrorCode::RelayBusy}};
  for (const auto& c : cases) {
    ws::HandshakeFailure f;
    f.kind = ws::HandshakeFailure::Kind::Refused;
    f.http_status = c.status;
    // This text must not reach the result: the message expected below is the fixed "relay rejected
    // the upgrade".
    f.text = "upgrade declined";
    // For a refusal the scheme must make no difference, unlike the Io and Other kinds, so both
    // values of tls have to give the same error.
    for (bool tls : {false, true}) {
      DialError e = DialError::from_handshake(f, tls);
      EXPECT_EQ(e.code, c.code) << c.status;
      EXPECT_EQ(e.stage, DialStage::Websocket);
      EXPECT_EQ(e.http_status, c.status);
      // Comparing the whole string also shows that from_handshake adds no elapsed time, since an
      // "after" part would break the equality.
      EXPECT_EQ(e.to_string(), std::string(nebu::net::as_str(c.code)) + " [websocket] relay rejected the upgrade (HTTP " +
                                   std::to_string(c.status) + ")");
    }
    // The free function has to agree with from_handshake for each status in the table, so the two
    // cannot drift apart.
    EXPECT_EQ(nebu::net::refused_upgrade_code(c.status), c.code);
  }
}

TEST(DialError, FromTcpClassifiesByErrorKindAndKeepsThePlatformText) {
  struct Case {
    nebu::error_code ec;
    const char* fixed;
    ErrorCode code;
  };
  // Four error kinds get a wording of their own, with host and network unreachable sharing one
  // code. The last two rows stand for errors without a special case, which fall back to "tcp
  // connect failed" and the general Tcp code.
  const Case cases[] = {
      {asio::error::connection_refused, "connection refused", ErrorCode::TcpRefused},
      {asio::error::host_unreachable, "host unreachable", ErrorCode::TcpUnreachable},
      {asio::error::network_unreachable, "network unreachable", ErrorCode::TcpUnreachable},
      {asio::error::timed_out, "connect timed out", ErrorCode::TcpTimeout},
      {asio::error::access_denied, "tcp connect failed", ErrorCode::Tcp},
      {asio::error::connection_reset, "tcp connect failed", ErrorCode::Tcp},
  };
  for (const auto& c : cases) {
    DialError e = DialError::from_tcp(c.ec);
    // The platform part comes from the error code itself, so the rows do not depend on how the
    // system words each error. What is pinned is the layout: fixed text, colon, system text, then
    // the number in brackets.
    const std::string expected = std::string(c.fixed) + ": " + c.ec.message() + " (os error " +
                                 std::to_string(c.ec.value()) + ")";
    EXPECT_EQ(e.message, expected);
    EXPECT_EQ(e.code, c.code) << c.fixed;
    EXPECT_EQ(e.stage, DialStage::Tcp);
    // A bare error code carries no timing, so the conversion has to leave elapsed unset.
    EXPECT_FALSE(e.elapsed);
    EXPECT_FALSE(e.http_status);
  }
  // One literal string backs up the computed ones above. It holds on Linux, where ECONNREFUSED is
  // 111.
  EXPECT_EQ(DialError::from_tcp(asio::error::connection_refused).to_string(),
            "E-TCP-REFUSED [tcp] connection refused: Connection refused (os error 111)");
}

TEST(DialError, FromHandshakeDependsOnKindAndScheme) {
  using Kind = ws::HandshakeFailure::Kind;
  struct Case {
    Kind kind;
    bool tls;
    const char* message;
    DialStage stage;
    ErrorCode code;
  };
  // The scheme matters for two kinds only. Io is blamed on the TLS stage with tls and on TCP
  // without it; Other goes to TLS with tls and to the websocket stage without it. The remaining
  // kinds keep one stage and code whichever scheme is passed.
  const Case cases[] = {
      {Kind::Io, true, "client text", DialStage::Tls, ErrorCode::Tls},
      {Kind::Io, false, "client text", DialStage::Tcp, ErrorCode::Tcp},
      {Kind::TooManyHeaders, true, "Too many headers", DialStage::Websocket, ErrorCode::Ws},
      {Kind::TooManyHeaders, false, "Too many headers", DialStage::Websocket, ErrorCode::Ws},
      {Kind::MessageTooLong, false, "Message too long: 200000 > 131072", DialStage::Websocket, ErrorCode::Ws},
      {Kind::Protocol, true, "client text", DialStage::Websocket, ErrorCode::Ws},
      {Kind::Protocol, false, "client text", DialStage::Websocket, ErrorCode::Ws},
      {Kind::Url, true, "client text", DialStage::Url, ErrorCode::Url},
      {Kind::Url, false, "client text", DialStage::Url, ErrorCode::Url},
      {Kind::Other, true, "client text", DialStage::Tls, ErrorCode::Tls},
      {Kind::Other, false, "client text", DialStage::Websocket, ErrorCode::Ws},
  };
  for (const auto& c : cases) {
    ws::HandshakeFailure f;
    f.kind = c.kind;
    // Every row gets the same text, size and limit. A message other than "client text" therefore
    // shows that the kind replaced the text, as MessageTooLong does by building "200000 > 131072"
    // from the two numbers.
    f.text = "client text";
    f.size = 200000;
    f.limit = 131072;
    DialError e = DialError::from_handshake(f, c.tls);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.stage, c.stage) << static_cast<int>(c.kind) << " tls=" << c.tls;
    EXPECT_EQ(e.code, c.code) << static_cast<int>(c.kind) << " tls=" << c.tls;
    EXPECT_FALSE(e.elapsed);
    EXPECT_FALSE(e.http_status);
  }
}

TEST(DialError, TlsSetupJoinsTheCauseChain) {
  // With no cause the text ends after the message, without a trailing colon.
  nebu::net::TlsConfigError no_roots{nebu::net::kNoRootsMessage, std::nullopt};
  EXPECT_EQ(DialError::tls_setup(no_roots).to_string(),
            "E-TLS [tls] tls setup: no trusted TLS roots available (looked at the OS store and --extra-ca)");
  // With a cause, the prefix, the message and the cause are joined by ": " in that order, so the
  // system error stays visible at the end.
  nebu::net::TlsConfigError unreadable{"cannot read extra CA bundle /x.pem", "No such file or directory (os error 2)"};
  DialError e = DialError::tls_setup(unreadable);
  EXPECT_EQ(e.message, "tls setup: cannot read extra CA bundle /x.pem: No such file or directory (os error 2)");
  EXPECT_EQ(e.stage, DialStage::Tls);
  EXPECT_EQ(e.code, ErrorCode::Tls);
  EXPECT_FALSE(e.elapsed);
  EXPECT_FALSE(e.http_status);
}
