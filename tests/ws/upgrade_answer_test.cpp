// The client's opening handshake against a server that answers exactly as
// scripted: what the request carries, and how the status line and headers
// of the answer decide without its body being waited for.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "rt/runtime.hpp"
#include "support/async.hpp"
#include "support/ws_accept.hpp"
#include "ws/ws.hpp"

using namespace std::chrono_literals;
namespace asio = nebu::asio;
namespace ws = nebu::ws;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using nebu::testing::run_on;

namespace {

std::string header_value(const std::string& request, const std::string& name) {
  auto at = request.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  at += name.size() + 4;
  return request.substr(at, request.find("\r\n", at) - at);
}

// A 101 answer to `request`, its header padded to `header_len` bytes when
// that is more than it needs.
std::string switching(const std::string& request, std::size_t header_len = 0) {
  std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: " + nebu::testing::websocket_accept(header_value(request, "Sec-WebSocket-Key")) + "\r\n";
  const std::string pad_name = "X-Pad: ";
  const std::size_t fixed = head.size() + pad_name.size() + 2 + 2;
  if (header_len > fixed) head += pad_name + std::string(header_len - fixed, 'p') + "\r\n";
  return head + "\r\n";
}

// One unmasked binary frame from the server.
std::string server_frame(const std::string& payload) {
  std::string f = "\x82";
  if (payload.size() < 126) {
    f += static_cast<char>(payload.size());
  } else {
    f += static_cast<char>(126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xFF);
  }
  return f + payload;
}

// Answers one connection: reads the request, then writes the pieces that
// `answer` makes of it (with a pause between pieces), then holds the
// connection open until the client lets go.
using Script = std::function<std::vector<std::string>(const std::string& request)>;

struct Scripted {
  std::string request;
  ws::ClientResult result;
  Clock::duration took{};
};

asio::awaitable<void> serve(tcp::acceptor& acc, Script answer, std::string& request) {
  auto s = co_await acc.async_accept(asio::use_awaitable);
  auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(request), "\r\n\r\n",
                                                 asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return;
  auto pieces = answer(request);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) co_await nebu::testing::sleep_for(30ms);
    co_await asio::async_write(s, asio::buffer(pieces[i]), asio::as_tuple(asio::use_awaitable));
  }
  std::string rest;
  co_await asio::async_read(s, asio::dynamic_buffer(rest), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<Scripted> handshake_against(Script answer) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
  Scripted out;
  asio::co_spawn(ex, serve(acc, std::move(answer), out.request), asio::detached);
  tcp::socket cs(ex);
  co_await cs.async_connect(acc.local_endpoint(), asio::use_awaitable);
  const auto t0 = Clock::now();
  out.result = co_await ws::client_handshake(std::move(cs), ws::ClientHandshake{"127.0.0.1", "/bridge?token=abc", nullptr, ""});
  out.took = Clock::now() - t0;
  co_return out;
}

struct UpgradeAnswer : ::testing::Test {
  nebu::rt::Runtime rt{2, 1};
  Scripted run(Script s) { return run_on(rt.make_strand(), handshake_against(std::move(s))); }
};

TEST_F(UpgradeAnswer, TheRequestCarriesTheStandardHeadersOnly) {
  auto r = run([](const std::string& req) { return std::vector<std::string>{switching(req)}; });
  EXPECT_TRUE(r.result.connection);
  const std::string& req = r.request;
  EXPECT_EQ(req.rfind("GET /bridge?token=abc HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_EQ(header_value(req, "Host"), "127.0.0.1");
  EXPECT_EQ(header_value(req, "Connection"), "Upgrade");
  EXPECT_EQ(header_value(req, "Upgrade"), "websocket");
  EXPECT_EQ(header_value(req, "Sec-WebSocket-Version"), "13");
  EXPECT_EQ(header_value(req, "Sec-WebSocket-Key").size(), 24u);
  // Request line, five headers, the empty line.
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = req.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
  EXPECT_EQ(lines, 7u) << req;
}

// Refusals that a relay keeps open or leaves unfinished: the status line and
// headers decide at once.
TEST_F(UpgradeAnswer, ARefusalIsDecidedByItsHeaderWithoutWaitingForTheBody) {
  struct Case {
    const char* name;
    std::vector<std::string> answer;
    std::uint16_t status;
  };
  const Case cases[] = {
      {"no length, kept open", {"HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\n\r\nno entry, and then noth"}, 403},
      {"no length, no body", {"HTTP/1.1 429 Too Many Requests\r\n\r\n"}, 429},
      {"a length never sent", {"HTTP/1.1 429 Too Many Requests\r\nContent-Length: 10000000\r\n\r\nab"}, 429},
      {"a body past every limit", {"HTTP/1.1 403 Forbidden\r\nContent-Length: 99999999999\r\n\r\n"}, 403},
      {"an unfinished chunk", {"HTTP/1.1 503 Service Unavailable\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc"}, 503},
      {"a header in pieces", {"HTTP/1.", "1 404 Not Found\r\nX-A: b\r", "\n", "\r\nbody"}, 404},
      {"a header and body in one", {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 3\r\n\r\nabcHTTP/1.1 200 OK\r\n\r\n"}, 401},
  };
  for (const auto& c : cases) {
    auto r = run([&c](const std::string&) { return c.answer; });
    EXPECT_FALSE(r.result.connection) << c.name;
    ASSERT_TRUE(r.result.failure) << c.name;
    EXPECT_EQ(r.result.failure->kind, ws::HandshakeFailure::Kind::Refused) << c.name << ": " << r.result.failure->text;
    EXPECT_EQ(r.result.failure->http_status, c.status) << c.name;
    EXPECT_EQ(r.result.http_status, c.status) << c.name;
    EXPECT_LT(r.took, 2s) << c.name;
  }
}

// The answer's header may take 8192 bytes; one byte more is too long, and
// the failure says how long it was and what the limit is.
TEST_F(UpgradeAnswer, AnAnswerHeaderPastTheLimitIsTooLong) {
  auto fits = run([](const std::string& req) { return std::vector<std::string>{switching(req, 8192)}; });
  EXPECT_EQ(switching(fits.request, 8192).size(), 8192u);
  EXPECT_TRUE(fits.result.connection) << (fits.result.failure ? fits.result.failure->text : "");

  auto over = run([](const std::string& req) { return std::vector<std::string>{switching(req, 8193)}; });
  ASSERT_TRUE(over.result.failure);
  EXPECT_EQ(over.result.failure->kind, ws::HandshakeFailure::Kind::MessageTooLong);
  EXPECT_EQ(over.result.failure->size, 8193u);
  EXPECT_EQ(over.result.failure->limit, 8192u);

  // A header that never ends, sent in pieces: it fails once past the limit.
  auto endless = run([](const std::string&) {
    std::vector<std::string> pieces{"HTTP/1.1 403 Forbidden\r\n"};
    for (int i = 0; i < 5; ++i) pieces.push_back("X-Pad: " + std::string(3000, 'q') + "\r\n");
    return pieces;
  });
  ASSERT_TRUE(endless.result.failure);
  EXPECT_EQ(endless.result.failure->kind, ws::HandshakeFailure::Kind::MessageTooLong);
  EXPECT_GT(endless.result.failure->size, 8192u);
  EXPECT_LT(endless.result.failure->size, 8192u + 3100u);
  EXPECT_EQ(endless.result.failure->limit, 8192u);
  EXPECT_LT(endless.took, 2s);
}

// The request offers no extension and no subprotocol: a 101 that takes one
// up anyway fails the connection, with a text that names the header.
TEST_F(UpgradeAnswer, ASwitchToAnUnofferedExtensionOrSubprotocolFails) {
  struct Case {
    const char* header;  // added to the 101
    const char* named;   // what the failure names; null: the switch stands
  };
  const Case cases[] = {
      {"Sec-WebSocket-Extensions: permessage-deflate", "Sec-WebSocket-Extensions: permessage-deflate"},
      {"Sec-WebSocket-Protocol: chat", "Sec-WebSocket-Protocol: chat"},
      {"sec-websocket-protocol:  chat ", "sec-websocket-protocol: chat"},
      {"Sec-WebSocket-Extensions: x-webkit-deflate-frame; max_window_bits=10",
       "Sec-WebSocket-Extensions: x-webkit-deflate-frame; max_window_bits=10"},
      // A value folded onto the next line.
      {"Sec-WebSocket-Protocol:\r\n chat", "Sec-WebSocket-Protocol: chat"},
      // An empty value takes nothing up.
      {"Sec-WebSocket-Protocol: ", nullptr},
      {"X-Sec-WebSocket-Protocol: chat", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto r = run([&c](const std::string& req) {
      std::string head = switching(req);
      head.insert(head.size() - 2, std::string(c.header) + "\r\n");
      return std::vector<std::string>{head + server_frame("hello")};
    });
    if (!c.named) {
      EXPECT_TRUE(r.result.connection) << (r.result.failure ? r.result.failure->text : "");
      continue;
    }
    EXPECT_FALSE(r.result.connection);
    ASSERT_TRUE(r.result.failure);
    EXPECT_EQ(r.result.failure->kind, ws::HandshakeFailure::Kind::Protocol) << r.result.failure->text;
    EXPECT_NE(r.result.failure->text.find(c.named), std::string::npos) << r.result.failure->text;
    EXPECT_LT(r.took, 2s);
  }
}

// The relay's first frames may come in the same segment as its 101: they
// are the connection's first messages, even behind a long header.
TEST_F(UpgradeAnswer, FramesRightBehindTheSwitchArriveAsTheFirstMessages) {
  const std::string first(5000, 'f');
  const std::string second = "second";
  for (std::size_t header_len : {std::size_t{0}, std::size_t{3000}, std::size_t{8192}}) {
    auto r = run([&](const std::string& req) {
      return std::vector<std::string>{switching(req, header_len) + server_frame(first) + server_frame(second)};
    });
    ASSERT_TRUE(r.result.connection) << header_len << ": " << (r.result.failure ? r.result.failure->text : "");
    EXPECT_EQ(r.result.http_status, 101u);
    run_on(rt.make_strand(), [&]() -> asio::awaitable<void> {
      auto m = co_await r.result.connection->receive();
      EXPECT_EQ(m.kind, ws::WsMessage::Kind::Binary);
      EXPECT_EQ(m.text(), first);
      m = co_await r.result.connection->receive();
      EXPECT_EQ(m.text(), second);
      r.result.connection.reset();
    }());
  }
}

}  // namespace
