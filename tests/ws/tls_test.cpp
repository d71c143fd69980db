// wss:// through the test relay with certificates of the throw-away CA.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl.hpp>
#include <atomic>
#include <cstdlib>

#include "rt/runtime.hpp"
#include "support/async.hpp"
#include "support/relay.hpp"
#include "support/tls_ca.hpp"
#include "ws/ws.hpp"

using namespace std::chrono_literals;
namespace asio = nebu::asio;
namespace ssl = asio::ssl;
namespace ws = nebu::ws;
using tcp = asio::ip::tcp;
using nebu::testing::run_on;
using nebu::testing::ScopedEnv;
using nebu::testing::TestCa;
using nebu::testing::TestRelay;
using Kind = ws::WsMessage::Kind;
using nebu::error_code;

namespace {

// A client context that verifies the server against `ca_file` only.
std::shared_ptr<ssl::context> client_trusting(const std::filesystem::path& ca_file) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->load_verify_file(ca_file.string());
  // A fresh context does not check the peer, so without this line the handshake would accept an
  // unknown certificate and the mismatch cases below would connect.
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// Connects to `address`:port and runs the wss handshake presenting and
// verifying `server_name`.
asio::awaitable<ws::ClientResult> dial(asio::any_io_executor io, std::string address, std::uint16_t port,
                                       std::string target, ssl::context& tls, std::string server_name) {
  tcp::socket s(io);
  auto addr = asio::ip::make_address(address);
  co_await s.async_connect({addr, port}, asio::use_awaitable);
  std::string host = addr.is_v6() ? "[" + address + "]" : address;
  co_return co_await ws::client_handshake(
      std::move(s), ws::ClientHandshake{host + ":" + std::to_string(port), target, &tls, server_name});
}

// A customer and a technician over wss, one message each way.
asio::awaitable<void> exchange(asio::any_io_executor io, const TestRelay& relay, std::string address,
                               ssl::context& tls, std::string server_name) {
  // A token of its own per exchange: sides of an earlier one may still be
  // leaving.
  static std::atomic<int> counter{0};
  // Both sides dial with the same token, which is what lets the relay pair them. The first
  // exchange of the process uses "tls1", the next "tls2".
  const std::string token = "tls" + std::to_string(++counter);
  auto c = co_await dial(io, address, relay.port(), "/bridge?token=" + token, tls, server_name);
  auto t = co_await dial(io, address, relay.port(), "/technician?token=" + token, tls, server_name);
  EXPECT_TRUE(c.connection) << (c.failure ? c.failure->text : "");
  EXPECT_TRUE(t.connection) << (t.failure ? t.failure->text : "");
  if (!c.connection || !t.connection) co_return;
  EXPECT_EQ(c.http_status, 101u);
  // The relay forwards only between sides it has paired: wait until it tells
  // the customer that the technician is there.
  ws::WsMessage m;
  // Other text notices are skipped. A message of another kind also ends the loop, so a failed
  // connection reaches the check below instead of spinning here.
  do m = co_await c.connection->receive();
  while (m.kind == Kind::Text && m.text().find("\"online\":true") == std::string_view::npos);
  EXPECT_EQ(m.kind, Kind::Text);
  if (m.kind != Kind::Text) co_return;
  // 50000 bytes do not fit one TLS record of at most 16384 bytes, so the larger message crosses at
  // least four records and has to be put together again.
  const nebu::rt::ByteBuffer down(50000, 0xA5), up{1, 2, 3, 4};
  // A send yields an error code, so false means it succeeded.
  EXPECT_FALSE(co_await t.connection->send_binary(down));
  EXPECT_FALSE(co_await c.connection->send_binary(up));
  // The customer may still get text notices ahead of the data, so they are passed over. The
  // technician's side below has no such loop: its first message must already be the binary one.
  do m = co_await c.connection->receive();
  while (m.kind == Kind::Text);
  EXPECT_EQ(m.kind, Kind::Binary);
  EXPECT_EQ(m.data, down);
  m = co_await t.connection->receive();
  EXPECT_EQ(m.kind, Kind::Binary);
  EXPECT_EQ(m.data, up);
}

TEST(Tls, TrustedCertificateByNameAndByAddress) {
  TestCa ca;
  nebu::rt::Runtime rt(2, 1);
  TestRelay::Options opt;
  opt.tls = ca.server_context();
  TestRelay relay(rt.executor(), opt);
  EXPECT_EQ(relay.base_url(), "wss://127.0.0.1:" + std::to_string(relay.port()));
  auto tls = client_trusting(ca.ca_file());
  // The dialled address stays the same and just the verified name changes, so the one server
  // certificate has to cover a DNS name and an IP address.
  for (std::string name : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(name);
    run_on(rt.make_strand(), exchange(rt.executor(), relay, "127.0.0.1", *tls, name));
  }
}

// Over TLS a write done at once may leave the rest of its output in a
// flight; a send answers only once that is on its way, so a close sent
// behind held data and the transport dropped right after still reach the
// peer whole. Small socket buffers and a peer that reads late make sure the
// flight is there.
TEST(Tls, ACloseBehindHeldDataArrivesBeforeTheTransportIsDropped) {
  TestCa ca;
  auto server_ctx = ca.server_context();
  auto client_ctx = client_trusting(ca.ca_file());
  // Declared after both contexts, so it is destroyed before them and its threads cannot outlive
  // the TLS settings they use.
  nebu::rt::Runtime rt(2, 1);
  // The coroutine reaches its captures through the lambda object, a temporary that lives until the
  // end of this statement. That is enough because run_on returns once the coroutine is done.
  run_on(rt.make_strand(), [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto io = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket c(io);
    // Opened by hand so that the receive buffer can be set before connecting; the window offered
    // to the peer is settled while the connection is set up.
    c.open(tcp::v4());
    c.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
    co_await c.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
    s.set_option(asio::socket_base::send_buffer_size(16 * 1024));
    const std::string host = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    // Both handshakes must run at the same time. Each side waits for bytes from the other, so
    // awaiting one before starting the other would hang.
    auto [server, client] = co_await (
        ws::server_accept(std::move(s), server_ctx.get(), [](const std::string&) { return 101u; }) &&
        ws::client_handshake(std::move(c), ws::ClientHandshake{host, "/", client_ctx.get(), "localhost"}));
    EXPECT_TRUE(server.connection) << server.error;
    EXPECT_TRUE(client.connection);
    if (!server.connection || !client.connection) co_return;
    const ws::WsPtr ours = server.connection, peer = client.connection;

    nebu::rt::ByteBuffer data(120 * 1024);
    // The first term repeats after 256 bytes; the shifted term adds one per KiB. Byte 0 is 0 and
    // byte 1024 is 13312 + 1, which is 1 modulo 256, so a lost or swapped KiB shows up in the
    // comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + (i >> 10));
    const nebu::rt::ByteBuffer sent = data;
    auto send = [&]() -> asio::awaitable<void> {
      // Two messages held, then the close: one write of all three, more
      // than the sockets take while the peer does not read.
      nebu::rt::ByteBuffer first(data.begin(), data.begin() + 100 * 1024);
      // The remaining 20 KiB of the 120.
      nebu::rt::ByteBuffer second(data.begin() + 100 * 1024, data.end());
      EXPECT_FALSE(co_await ours->send_binary(std::move(first), ws::Flush::Later));
      EXPECT_FALSE(co_await ours->send_binary(std::move(second), ws::Flush::Later));
      EXPECT_FALSE(co_await ours->send_close(1000, "bye"));
      ours->close_transport();
    };
    auto receive = [&]() -> asio::awaitable<void> {
      // Leaves time for the sender to fill the socket buffers and drop its transport before the
      // first read.
      co_await nebu::testing::sleep_for(200ms);
      nebu::rt::ByteBuffer got;
      for (;;) {
        auto m = co_await peer->receive();
        if (m.kind == Kind::Binary) {
          // Payloads are joined, so the final comparison covers content and order but not where
          // one message ends and the next begins.
          got.insert(got.end(), m.data.begin(), m.data.end());
          continue;
        }
        // Anything but binary ends the loop, so a connection cut short fails here with its error
        // text rather than waiting on.
        EXPECT_EQ(m.kind, Kind::Close) << m.error;
        EXPECT_EQ(m.close ? m.close->code : 0, 1000);
        break;
      }
      EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes";
    };
    co_await (send() && receive());
  }());
}

TEST(Tls, TrustThroughSslCertFile) {
  TestCa ca;
  nebu::rt::Runtime rt(2, 1);
  TestRelay::Options opt;
  opt.tls = ca.server_context();
  TestRelay relay(rt.executor(), opt);
  {
    // Both variables must be set before set_default_verify_paths, which reads them when called.
    // They stay set until the block ends, after the exchange.
    ScopedEnv file("SSL_CERT_FILE", ca.ca_file().c_str());
    ScopedEnv dir("SSL_CERT_DIR", ca.dir().c_str());
    ssl::context tls(ssl::context::tls_client);
    tls.set_default_verify_paths();
    tls.set_verify_mode(ssl::verify_peer);
    run_on(rt.make_strand(), exchange(rt.executor(), relay, "127.0.0.1", tls, "localhost"));
  }
}

TEST(Tls, UntrustedOrMismatchedCertificateFailsAsIo) {
  TestCa ca;
  nebu::rt::Runtime rt(2, 1);
  auto tls = client_trusting(ca.ca_file());
  struct Case {
    const char* what;
    std::shared_ptr<ssl::context> server;
    std::string server_name;
  };
  const std::vector<Case> cases = {
      {"certificate of another CA", ca.untrusted_server_context(), "localhost"},
      {"other DNS name", ca.server_context_for({"other.example"}), "localhost"},
      {"other address", ca.server_context_for({"127.0.0.2", "localhost"}), "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestRelay::Options opt;
    opt.tls = c.server;
    // A new relay per case, so the list of seen targets starts empty.
    TestRelay relay(rt.executor(), opt);
    auto r = run_on(rt.make_strand(),
                    dial(rt.executor(), "127.0.0.1", relay.port(), "/bridge?token=x", *tls, c.server_name));
    EXPECT_FALSE(r.connection);
    ASSERT_TRUE(r.failure);
    EXPECT_EQ(r.failure->kind, ws::HandshakeFailure::Kind::Io) << r.failure->text;
    // Zero, as no HTTP answer arrived before the TLS handshake failed.
    EXPECT_EQ(r.http_status, 0u);
    // The upgrade request was never read.
    EXPECT_TRUE(relay.seen_targets().empty());
  }
}

TEST(Tls, Ipv6Loopback) {
  {
    asio::io_context probe;
    tcp::acceptor a(probe);
    error_code ec;
    // Opening fails where the system has no IPv6 at all, binding where the loopback address is not
    // configured. Either one skips the test.
    a.open(tcp::v6(), ec);
    if (!ec) a.bind({asio::ip::make_address("::1"), 0}, ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  }
  TestCa ca;
  nebu::rt::Runtime rt(2, 1);
  TestRelay::Options opt;
  opt.tls = ca.server_context();
  opt.bind = "::1";
  TestRelay relay(rt.executor(), opt);
  EXPECT_EQ(relay.base_url(), "wss://[::1]:" + std::to_string(relay.port()));
  auto tls = client_trusting(ca.ca_file());
  run_on(rt.make_strand(), exchange(rt.executor(), relay, "::1", *tls, "::1"));
}

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// Each certificate read is owned by the returned vector. A file that cannot be opened gives an
// empty one, which the size checks of the caller catch.
std::vector<Cert> read_pem(const std::filesystem::path& p) {
  std::vector<Cert> out;
  BIO* bio = BIO_new_file(p.c_str(), "r");
  if (!bio) return out;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(x);
  // Reading past the last certificate leaves an error in OpenSSL's per-thread queue; left there,
  // it could be taken for the failure of a later call.
  ERR_clear_error();
  BIO_free(bio);
  return out;
}

// Seconds from now to `t` (negative in the past).
long seconds_from_now(const ASN1_TIME* t) {
  int days = 0, secs = 0;
  // A null start time means now. On failure the result is 0, which lies outside both ranges the
  // validity checks accept.
  if (ASN1_TIME_diff(&days, &secs, nullptr, t) != 1) return 0;
  return days * 86400L + secs;
}

TEST(TestCa, CertificatesHaveTheExpectedShapeAndTheFolderGoes) {
  std::filesystem::path dir;
  {
    TestCa ca({"localhost", "127.0.0.1", "::1"});
    dir = ca.dir();
    EXPECT_EQ(dir.parent_path(), std::filesystem::temp_directory_path());
    auto ca_certs = read_pem(ca.ca_file());
    auto chain = read_pem(ca.server_cert_file());
    ASSERT_EQ(ca_certs.size(), 1u);
    ASSERT_EQ(chain.size(), 2u);  // the server certificate, then the CA
    X509* root = ca_certs[0].get();
    X509* server = chain[0].get();
    EXPECT_EQ(X509_cmp(chain[1].get(), root), 0);

    // Exactly 1 is a CA by its basic constraints; other non-zero answers stand for weaker
    // evidence, such as an old self-signed root.
    EXPECT_EQ(X509_check_ca(root), 1);
    EXPECT_TRUE(X509_get_key_usage(root) & KU_KEY_CERT_SIGN);
    EXPECT_EQ(X509_check_ca(server), 0);
    EXPECT_EQ(X509_check_purpose(server, X509_PURPOSE_SSL_SERVER, 0), 1);
    EXPECT_EQ(X509_check_host(server, "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ip_asc(server, "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_ip_asc(server, "::1", 0), 1);
    EXPECT_EQ(X509_check_host(server, "example.com", 0, 0, nullptr), 0);
    // The issuer comes first. This compares names and key identifiers and does not verify the
    // signature.
    EXPECT_EQ(X509_check_issued(root, server), X509_V_OK);

    for (X509* x : {root, server}) {
      long from = seconds_from_now(X509_get0_notBefore(x));
      long to = seconds_from_now(X509_get0_notAfter(x));
      // Validity starts about an hour back, so -3600 give or take 100 seconds, and ends about a
      // day ahead.
      EXPECT_LE(from, -3500);
      EXPECT_GE(from, -3700);
      EXPECT_GE(to, 86400 - 100);
      EXPECT_LE(to, 86400 + 100);
    }

    // The key matches the certificate (the server context loads both).
    EXPECT_NO_THROW(ca.server_context());
    EXPECT_TRUE(std::filesystem::exists(ca.server_key_file()));
    auto perms = std::filesystem::status(ca.server_key_file()).permissions();
    // Masks out the owner's bits: mode 0600 leaves nothing, while 0640 would leave 0040 and fail.
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(ScopedEnv, SetsUnsetsAndRestores) {
  const std::string name = "NEBU_SCOPED_ENV_TEST";
  ::unsetenv(name.c_str());
  {
    ScopedEnv a(name, "one");
    EXPECT_STREQ(std::getenv(name.c_str()), "one");
    {
      // A null value removes the variable for the life of the object, and its end must bring back
      // "one", not the state before the outer object.
      ScopedEnv b(name, nullptr);
      EXPECT_EQ(std::getenv(name.c_str()), nullptr);
    }
    EXPECT_STREQ(std::getenv(name.c_str()), "one");
  }
  // The variable was absent at the start, so restoring means removing it; an empty string would
  // not be null and would fail here.
  EXPECT_EQ(std::getenv(name.c_str()), nullptr);
}

}  // namespace
