// Dials against the test relay: refusals, TLS with a throw-away CA, and that
// no text the dial produces carries the customer token.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <fstream>
#include <thread>

#include "net/dial.hpp"
#include "net_fixtures.hpp"
#include "rt/runtime.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/relay.hpp"
#include "support/tls_ca.hpp"
#include "support/ws_accept.hpp"

using namespace std::chrono_literals;
using nebu::net::connect_relay;
using nebu::net::DialResult;
using nebu::net::DialStage;
using nebu::net::DialTimeouts;
using nebu::net::ErrorCode;
using nebu::testing::LogCapture;
using nebu::testing::run_on;
using nebu::testing::ScopedEnv;
using nebu::testing::TestCa;
using nebu::testing::TestRelay;
namespace asio = nebu::asio;
namespace tt = nebu::testing;
namespace fs = std::filesystem;

namespace {

// Letters and digits only, so it reads the same inside a URL as outside and a plain text search
// finds it anywhere.
const std::string kToken = "Tk9x2mQ4vL8pR1sW6yZ3aB5cD7eF0gHj";  // 32 characters

// Takes its arguments by value because a coroutine may run after the caller's temporaries are
// gone; references to them would dangle.
asio::awaitable<std::optional<DialResult>> dial_once(std::string url,
                                                     std::optional<fs::path> extra_ca = std::nullopt,
                                                     std::shared_ptr<nebu::net::Resolver> resolver = nullptr) {
  co_return co_await connect_relay(std::move(url), std::move(extra_ca), DialTimeouts{}, std::move(resolver));
}

// Blocks the test thread while the dial runs on a fresh strand of the runtime, with 30 s as the
// limit for the whole run. A null resolver is handed on as it is.
DialResult dial(nebu::rt::Runtime& rt, std::string url, std::optional<fs::path> extra_ca = std::nullopt,
                std::shared_ptr<nebu::net::Resolver> resolver = nullptr) {
  return std::move(*run_on(rt.make_strand(), dial_once(std::move(url), std::move(extra_ca), std::move(resolver)), 30s));
}

// The system's roots replaced by one file (the dir variable unset).
struct RootsFrom {
  ScopedEnv file, dir;
  // Both variables are set together: a certificate directory inherited from the environment could
  // add roots and let a dial succeed that should find none.
  explicit RootsFrom(const fs::path& p) : file("SSL_CERT_FILE", p.c_str()), dir("SSL_CERT_DIR", nullptr) {}
};

// A wss:// server for one connection that answers the upgrade with a valid
// 101 carrying `extra_header`, then waits until the client lets go.
class SwitchingWith {
 public:
  // The acceptor listens before the constructor returns, so a client can connect even if the
  // thread has not reached accept() yet. The TLS context is held by reference and must outlive
  // this object.
  SwitchingWith(asio::ssl::context& tls, std::string extra_header)
      : acceptor_(io_, tt::loopback(0)), thread_([this, &tls, extra = std::move(extra_header)] {
          auto s = acceptor_.accept();
          SSL* ssl = SSL_new(tls.native_handle());
          SSL_set_fd(ssl, s.native_handle());
          std::string request;
          char buf[4096];
          // From here n doubles as the go-on flag: a failed handshake sets it to 0, which skips
          // both the reading and the answer.
          int n = SSL_accept(ssl) == 1 ? 1 : 0;
          // The request may arrive in several pieces; the blank line marks the end of its headers.
          // The accept key can only be computed once they are complete.
          while (n > 0 && request.find("\r\n\r\n") == std::string::npos)
            if ((n = SSL_read(ssl, buf, sizeof buf)) > 0) request.append(buf, static_cast<std::size_t>(n));
          if (n > 0) {
            // The accept value is derived from the client's own request, so the extra header is
            // the only thing left for the client to object to.
            const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                       "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                                       nebu::testing::websocket_accept_for_request(request) + "\r\n" + extra +
                                       "\r\n\r\n";
            SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
            // Holds the connection open until the client closes it or fails; closing right after
            // the answer could make the client report a lost connection instead of the header.
            while (SSL_read(ssl, buf, sizeof buf) > 0) {
            }
          }
          // SSL_set_fd leaves the descriptor with its owner, so this frees only the TLS state; the
          // socket closes when s goes out of scope.
          SSL_free(ssl);
        }) {}
  // Returns once the client has let go. The thread first waits in accept(), so a test has to dial
  // url() once.
  ~SwitchingWith() { thread_.join(); }
  std::string url() const {
    return "wss://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/bridge?token=" + kToken;
  }

 private:
  // Members are built in this order, and the thread uses the acceptor as soon as it starts, so the
  // thread has to stay last.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

}  // namespace

// The request offers neither an extension nor a subprotocol: a relay that
// switches to one anyway fails the dial as a broken upgrade.
TEST(RelayDial, AnUnofferedExtensionOrSubprotocolFailsAsWs) {
  nebu::rt::Runtime rt(2, 1);
  TestCa ca;
  RootsFrom roots(ca.ca_file());
  auto tls = ca.server_context();
  for (std::string header : {"Sec-WebSocket-Extensions: permessage-deflate", "Sec-WebSocket-Protocol: chat"}) {
    SCOPED_TRACE(header);
    // A new server for each header, since it serves one connection. It is declared before r, so r
    // and any connection in it are destroyed first and the join in the server's destructor can
    // finish.
    SwitchingWith server(*tls, header);
    auto r = dial(rt, server.url());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::Ws);
    EXPECT_EQ(r.error().stage, DialStage::Websocket);
    EXPECT_NE(r.error().message.find(header), std::string::npos) << r.error().to_string();
  }
}

// The status line decides, whatever follows it: an open-ended refusal (no
// Content-Length, part of a body, the connection kept open) is reported at
// once, over ws:// and wss:// alike, instead of as a handshake time-out.
TEST(RelayDial, RefusedUpgradeCarriesItsStatus) {
  nebu::rt::Runtime rt(2, 1);
  TestCa ca;
  RootsFrom roots(ca.ca_file());
  TestRelay plain(rt.executor());
  TestRelay secure(rt.executor(), TestRelay::Options{ca.server_context(), {}, "127.0.0.1"});
  using Form = nebu::ws::RefusalForm;
  // The status alone picks the code: 403 is a rejection, 429 and 503 mean busy. Neither the form
  // of the refusal nor the scheme changes that.
  struct Case {
    TestRelay* relay;
    unsigned status;
    Form form;
    ErrorCode code;
    const char* code_text;
  };
  const Case cases[] = {{&plain, 403, Form::Complete, ErrorCode::WsRejected, "E-WS-REJECTED"},
                        {&plain, 429, Form::Complete, ErrorCode::RelayBusy, "E-RELAY-BUSY"},
                        {&plain, 503, Form::Complete, ErrorCode::RelayBusy, "E-RELAY-BUSY"},
                        {&plain, 403, Form::OpenEnded, ErrorCode::WsRejected, "E-WS-REJECTED"},
                        {&plain, 429, Form::OpenEnded, ErrorCode::RelayBusy, "E-RELAY-BUSY"},
                        {&secure, 403, Form::OpenEnded, ErrorCode::WsRejected, "E-WS-REJECTED"},
                        {&secure, 429, Form::OpenEnded, ErrorCode::RelayBusy, "E-RELAY-BUSY"}};
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.status) + (c.form == Form::OpenEnded ? " open-ended" : "") +
                             (c.relay == &secure ? " over wss" : "");
    // The relays are shared between rows, so the refusal is set anew before each dial.
    c.relay->refuse_with(c.status, c.form);
    auto r = dial(rt, c.relay->customer_url(kToken));
    ASSERT_FALSE(r) << what;
    const auto& e = r.error();
    EXPECT_EQ(e.code, c.code) << what << ": " << e.to_string();
    EXPECT_EQ(e.stage, DialStage::Websocket) << what;
    EXPECT_EQ(e.http_status, c.status) << what;
    ASSERT_TRUE(e.elapsed);
    // A client that waited for the end of an open-ended body would overrun this limit, because
    // that body never ends.
    EXPECT_LT(*e.elapsed, 2s) << what;
    const std::string prefix = std::string(c.code_text) + " [websocket] relay rejected the upgrade (HTTP " +
                               std::to_string(c.status) + ") after ";
    // rfind with position 0 tests for a prefix; the elapsed time that follows differs from run to
    // run and is left out.
    EXPECT_EQ(e.to_string().rfind(prefix, 0), 0u) << e.to_string();
  }
}

TEST(RelayDial, WssDialOpensAWorkingConnection) {
  nebu::rt::Runtime rt(2, 1);
  TestCa ca;
  RootsFrom roots(ca.ca_file());
  TestRelay relay(rt.executor(), TestRelay::Options{ca.server_context(), {}, "127.0.0.1"});
  // Installed before the dial so that the events of the connection phase are captured too.
  auto log = LogCapture::install();

  auto r = dial(rt, relay.customer_url(kToken));
  ASSERT_TRUE(r) << r.error().to_string();
  auto done = log->with_message("websocket handshake complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].target, "nebu_bridge_core::net");
  EXPECT_EQ(done[0].get("status"), "101");
  EXPECT_EQ(done[0].get("host"), "\"127.0.0.1\"");
  EXPECT_EQ(log->with_message("tcp connected").at(0).get("addr"), "127.0.0.1:" + std::to_string(relay.port()));
  ASSERT_FALSE(relay.seen_targets().empty());
  // The relay must receive the token whole; shortening it is for error texts and logs only.
  EXPECT_EQ(relay.seen_targets().back(), "/bridge?token=" + kToken);

  // A technician side through the same dialler; messages pass both ways.
  auto tech = dial(rt, relay.technician_url(kToken));
  ASSERT_TRUE(tech) << tech.error().to_string();
  ASSERT_TRUE(relay.wait_paired(kToken, 5s));
  auto customer = r.value();
  auto technician = tech.value();
  // The captures live in the lambda object, not in the coroutine's frame. That temporary lasts
  // until the end of this statement, which suffices because run_on waits for the coroutine.
  run_on(rt.make_strand(), [customer, technician]() -> asio::awaitable<void> {
    // A send returns an error value, so false means success.
    EXPECT_FALSE(co_await technician->send_binary({1, 2, 3}));
    // Presence texts may arrive ahead of the payload, so they are skipped until the binary message
    // comes.
    for (;;) {
      auto m = co_await customer->receive();
      if (m.kind == nebu::ws::WsMessage::Kind::Text) continue;  // presence
      EXPECT_EQ(m.kind, nebu::ws::WsMessage::Kind::Binary);
      EXPECT_EQ(m.data, (nebu::rt::ByteBuffer{1, 2, 3}));
      break;
    }
    EXPECT_FALSE(co_await customer->send_binary({4, 5}));
    for (;;) {
      auto m = co_await technician->receive();
      if (m.kind == nebu::ws::WsMessage::Kind::Text) continue;
      EXPECT_EQ(m.data, (nebu::rt::ByteBuffer{4, 5}));
      break;
    }
  }(), 10s);
  LogCapture::uninstall();
}

TEST(RelayDial, HostNamesAndIpv6LiteralsAreVerified) {
  nebu::rt::Runtime rt(2, 1);
  TestCa ca({"localhost", "127.0.0.1", "::1"});
  RootsFrom roots(ca.ca_file());
  {
    // A name through the system resolver: SNI and the name check.
    TestRelay relay(rt.executor(), TestRelay::Options{ca.server_context(), {}, "127.0.0.1"});
    // localhost may also resolve to ::1, where this relay does not listen; the dial must still
    // reach the IPv4 address.
    auto r = dial(rt, "wss://localhost:" + std::to_string(relay.port()) + "/bridge?token=" + kToken);
    EXPECT_TRUE(r) << r.error().to_string();
  }
  {
    TestRelay relay(rt.executor(), TestRelay::Options{ca.server_context(), {}, "::1"});
    // The brackets belong to the URL syntax. The certificate names plain ::1, so the check has to
    // compare the address without them.
    auto r = dial(rt, "wss://[::1]:" + std::to_string(relay.port()) + "/bridge?token=" + kToken);
    EXPECT_TRUE(r) << r.error().to_string();
  }
}

// Each failed check says which it was, so that a clock problem reads
// differently from an interception proxy; the code stays E-TLS.
TEST(RelayDial, CertificatesThatDoNotVerifyFailAsTlsNamingTheCheck) {
  nebu::rt::Runtime rt(2, 1);
  TestCa ca;
  RootsFrom roots(ca.ca_file());
  using Flaw = TestCa::Flaw;
  struct Case {
    const char* name;
    std::shared_ptr<asio::ssl::context> server;
    const char* host;
    std::string message;
  };
  // The first two rows use certificates for the same foreign name; only the dialled host differs,
  // and it decides between a hostname and an IP address mismatch. The next two differ in whether
  // the unknown root is sent along.
  const Case cases[] = {
      {"another name", ca.server_context_for({"other.example"}), "localhost",
       "certificate verify failed: hostname mismatch"},
      {"another address", ca.server_context_for({"other.example"}), "127.0.0.1",
       "certificate verify failed: IP address mismatch"},
      {"another CA, its root sent along", ca.untrusted_server_context(), "localhost",
       "certificate verify failed: self-signed certificate in certificate chain"},
      {"another CA, its root not sent", ca.flawed_server_context(Flaw::UnknownIssuer), "localhost",
       "certificate verify failed: unable to get local issuer certificate"},
      {"expired", ca.flawed_server_context(Flaw::Expired), "localhost",
       "certificate verify failed: certificate has expired"},
      {"not yet valid", ca.flawed_server_context(Flaw::NotYetValid), "localhost",
       "certificate verify failed: certificate is not yet valid"},
      {"self-signed", ca.flawed_server_context(Flaw::SelfSigned), "localhost",
       "certificate verify failed: self-signed certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelay relay(rt.executor(), TestRelay::Options{c.server, {}, "127.0.0.1"});
    auto r = dial(rt, std::string("wss://") + c.host + ":" + std::to_string(relay.port()) + "/bridge?token=" + kToken);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::Tls) << r.error().to_string();
    EXPECT_EQ(r.error().stage, DialStage::Tls);
    EXPECT_TRUE(r.error().elapsed);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(RelayDial, TlsSetupErrorsThroughTheDialler) {
  nebu::rt::Runtime rt(2, 1);
  TestCa ca;
  TestRelay relay(rt.executor(), TestRelay::Options{ca.server_context(), {}, "127.0.0.1"});
  {
    // The file exists and can be read but holds no certificate, so the failure is an empty set of
    // roots and not a read error.
    fs::path empty = ca.dir() / "no-certs.pem";
    std::ofstream(empty) << "# nothing here\n";
    RootsFrom roots(empty);
    auto r = dial(rt, relay.customer_url(kToken));
    ASSERT_FALSE(r);
    // The whole text is compared: a set-up failure has no "after" part with a time, unlike a
    // refused upgrade.
    EXPECT_EQ(r.error().to_string(),
              "E-TLS [tls] tls setup: no trusted TLS roots available (looked at the OS store and --extra-ca)");
  }
  {
    // Valid roots are in place here, so the missing bundle is the only cause: an unreadable extra
    // file fails the dial even when the roots would do without it.
    RootsFrom roots(ca.ca_file());
    fs::path missing = ca.dir() / "nope" / "extra.pem";
    auto r = dial(rt, relay.customer_url(kToken), missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "E-TLS [tls] tls setup: cannot read extra CA bundle " + missing.string() +
                                         ": No such file or directory (os error 2)");
  }
  {
    // The relay's CA given only as the extra bundle.
    fs::path empty = ca.dir() / "no-certs.pem";
    // Uses the file written by the first block, so the system side contributes no root and success
    // depends on the extra bundle.
    RootsFrom roots(empty);
    auto r = dial(rt, relay.customer_url(kToken), ca.ca_file());
    EXPECT_TRUE(r) << r.error().to_string();
  }
}

TEST(RelayDial, NoTextOfTheDialCarriesTheToken) {
  nebu::rt::Runtime rt(2, 1);
  TestCa ca;
  RootsFrom roots(ca.ca_file());
  TestRelay plain(rt.executor());
  TestRelay refusing(rt.executor());
  refusing.refuse_with(403);
  TestRelay untrusted(rt.executor(), TestRelay::Options{ca.untrusted_server_context(), {}, "127.0.0.1"});
  tt::SilentServer silent;
  auto failing = std::make_shared<tt::FakeResolver>(
      [](std::string, std::uint16_t) -> asio::awaitable<nebu::net::ResolveResult> {
        co_return nebu::rt::Err(std::string("no such host"));
      });
  const std::string q = "/bridge?token=" + kToken;
  const std::string silent_base = "ws://127.0.0.1:" + std::to_string(silent.port());

  auto log = LogCapture::install();
  std::vector<std::string> texts;
  struct Case {
    std::string url;
    std::shared_ptr<nebu::net::Resolver> resolver;
  };
  // Each row ends the dial in a different way, from a scheme refused at the URL stage to a lookup
  // error. The last one succeeds, so that the log of a working connection is searched as well.
  const std::vector<Case> cases = {
      {"WSS://127.0.0.1" + q, nullptr},
      {"https://relay.example" + q, nullptr},
      {"ws://127.0.0.1:" + std::to_string(tt::closed_port()) + q, nullptr},
      {refusing.customer_url(kToken), nullptr},
      {untrusted.customer_url(kToken), nullptr},
      {silent_base + "/a b?token=" + kToken, nullptr},
      {"ws://relay.invalid" + q, failing},
      {plain.customer_url(kToken), nullptr},
  };
  for (const auto& c : cases) {
    auto r = dial(rt, c.url, std::nullopt, c.resolver);
    if (!r) texts.push_back(r.error().to_string());
  }
  // Only the last row may succeed. This also guarantees that the index below is valid and that
  // texts[0] belongs to the first row.
  ASSERT_EQ(texts.size(), cases.size() - 1);
  // The shortened token keeps its first and last four characters around an ellipsis. The literal
  // is split because the 0 after \xA6 would otherwise be read as part of the hex escape.
  EXPECT_EQ(texts[0], "E-URL [url] expected ws:// or wss:// URL, got WSS://127.0.0.1/bridge?token=Tk9x\xE2\x80\xA6" "0gHj");
  for (const auto& e : log->events()) {
    texts.push_back(e.message);
    for (const auto& [name, value] : e.fields) texts.push_back(name + "=" + value);
  }
  // Without events the search below would pass having looked at no log text.
  EXPECT_GT(log->events().size(), 5u);
  // Looks for the full 32 characters, so the shortened form with eight of them is allowed.
  for (const auto& t : texts) EXPECT_EQ(t.find(kToken), std::string::npos) << t;
  LogCapture::uninstall();
}
