/*
 * Exercises the WebSocket layer end to end over real loopback TCP, with both peers living in one
 * coroutine. A shared helper connects two sockets and runs the server and client handshakes
 * concurrently, then hands both connections to a test that alternates sends and receives. The
 * refusal case repeats that setup itself, because it needs a different status and the raw
 * handshake results. Each test body runs on a strand of its own runtime through run_on.
 */
#include <gtest/gtest.h>

#include "rt/runtime.hpp"
#include "support/async.hpp"
#include "ws/ws.hpp"

using namespace std::chrono_literals;
namespace asio = nebu::asio;
namespace ws = nebu::ws;
using tcp = asio::ip::tcp;
using nebu::testing::run_on;

namespace {

struct Pair {
  ws::WsPtr client;
  ws::WsPtr server;
  // Request target as the server's callback saw it, query string included.
  std::string target;
};

asio::awaitable<Pair> connect_pair() {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system pick a free port, so the client must connect to local_endpoint() rather
  // than a fixed number.
  tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket cs(ex);
  // Connecting before accepting works in one coroutine because the listening socket queues the
  // finished TCP connection until async_accept takes it.
  co_await cs.async_connect(acc.local_endpoint(), asio::use_awaitable);
  auto ss = co_await acc.async_accept(asio::use_awaitable);
  using namespace asio::experimental::awaitable_operators;
  std::string seen;
  // Both handshakes must run together: the client waits for a reply that the server sends only
  // after reading the request, so awaiting one first would hang. The callback's return value is
  // the HTTP status, and 101 accepts the upgrade. Capturing seen by reference is fine since this
  // frame outlives the await.
  auto [srv, cli] = co_await (
      ws::server_accept(std::move(ss), nullptr, [&seen](const std::string& t) { seen = t; return 101u; }) &&
      ws::client_handshake(std::move(cs), ws::ClientHandshake{"127.0.0.1", "/bridge?token=abc", nullptr, ""}));
  EXPECT_TRUE(srv.connection) << srv.error;
  EXPECT_TRUE(cli.connection) << (cli.failure ? cli.failure->text : "");
  EXPECT_EQ(cli.http_status, 101u);
  co_return Pair{cli.connection, srv.connection, seen};
}

TEST(WsConnection, MessagesControlFramesAndCloseArriveInOrder) {
  nebu::rt::Runtime rt(2, 1);
  run_on(rt.make_strand(), []() -> asio::awaitable<void> {
    auto p = co_await connect_pair();
    EXPECT_EQ(p.target, "/bridge?token=abc");
    // 70000 bytes exceeds 65535, the most a 16-bit WebSocket payload length can express.
    nebu::rt::ByteBuffer big(70000, 0x5A);
    // The send result converts to true on error, hence EXPECT_FALSE.
    EXPECT_FALSE(co_await p.client->send_binary(big));
    auto m = co_await p.server->receive();
    EXPECT_EQ(m.kind, ws::WsMessage::Kind::Binary);
    EXPECT_EQ(m.data, big);

    EXPECT_FALSE(co_await p.server->send_text("{\"event\":\"peer\"}"));
    EXPECT_FALSE(co_await p.server->send_ping("hi"));
    m = co_await p.client->receive();
    EXPECT_EQ(m.kind, ws::WsMessage::Kind::Text);
    EXPECT_EQ(m.text(), "{\"event\":\"peer\"}");
    // The ping is reported while the client's reader waits for the next message.
    m = co_await p.client->receive();
    EXPECT_EQ(m.kind, ws::WsMessage::Kind::Ping);
    // ...and answered by the client on its own.
    m = co_await p.server->receive();
    EXPECT_EQ(m.kind, ws::WsMessage::Kind::Pong);

    EXPECT_FALSE(co_await p.server->send_close(1000, "bye"));
    m = co_await p.client->receive();
    EXPECT_EQ(m.kind, ws::WsMessage::Kind::Close);
    EXPECT_EQ(ws::close_frame_debug(m.close), "Some(CloseFrame { code: 1000, reason: \"bye\" })");
    // After the close frame, a further receive reports End instead of waiting.
    m = co_await p.client->receive();
    EXPECT_EQ(m.kind, ws::WsMessage::Kind::End);
  }());
}

TEST(WsConnection, DroppingTheConnectionEndsThePeersStream) {
  nebu::rt::Runtime rt(2, 1);
  run_on(rt.make_strand(), []() -> asio::awaitable<void> {
    auto p = co_await connect_pair();
    p.client.reset();
    auto m = co_await p.server->receive();
    // Either outcome passes, since the peer vanished without a close frame being sent explicitly.
    EXPECT_TRUE(m.kind == ws::WsMessage::Kind::End || m.kind == ws::WsMessage::Kind::Error);
  }());
}

TEST(WsConnection, RefusedUpgradeCarriesTheStatus) {
  nebu::rt::Runtime rt(2, 1);
  run_on(rt.make_strand(), []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket cs(ex);
    co_await cs.async_connect(acc.local_endpoint(), asio::use_awaitable);
    auto ss = co_await acc.async_accept(asio::use_awaitable);
    using namespace asio::experimental::awaitable_operators;
    auto [srv, cli] = co_await (ws::server_accept(std::move(ss), nullptr, [](const std::string&) { return 403u; }) &&
                                ws::client_handshake(std::move(cs), ws::ClientHandshake{"127.0.0.1", "/bridge", nullptr, ""}));
    EXPECT_FALSE(srv.connection);
    EXPECT_TRUE(cli.failure);
    // EXPECT_TRUE does not stop the test, and ASSERT macros use a plain return that a coroutine
    // cannot contain, so this guards the dereferences below.
    if (!cli.failure) co_return;
    EXPECT_EQ(cli.failure->kind, ws::HandshakeFailure::Kind::Refused);
    EXPECT_EQ(cli.failure->http_status, 403);
  }());
}

}  // namespace
