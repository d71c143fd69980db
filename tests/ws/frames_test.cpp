// The connection's own frame reader and writer, against Beast's WebSocket
// stream as a peer built elsewhere, and against hand-made frames: messages
// in many frames, control frames in between, the closing handshake both
// ways, the answers to protocol violations, and messages left in the write
// buffer for later.
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "rt/runtime.hpp"
#include "support/async.hpp"
#include "ws/ws.hpp"

using namespace std::chrono_literals;
namespace asio = nebu::asio;
namespace ws = nebu::ws;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using nebu::testing::run_on;
using Bytes = nebu::rt::ByteBuffer;
using Kind = ws::WsMessage::Kind;
using BeastWs = websocket::stream<tcp::socket>;

namespace {

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 9));
  return b;
}

struct Accepted {
  tcp::socket socket;
  tcp::socket peer;
};

asio::awaitable<Accepted> tcp_pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket a(ex);
  co_await a.async_connect(acc.local_endpoint(), asio::use_awaitable);
  auto b = co_await acc.async_accept(asio::use_awaitable);
  co_return Accepted{std::move(a), std::move(b)};
}

// Our client against a Beast server.
struct ClientPair {
  ws::WsPtr ours;
  std::unique_ptr<BeastWs> beast;
};

asio::awaitable<ClientPair> our_client() {
  auto p = co_await tcp_pair();
  auto server = std::make_unique<BeastWs>(std::move(p.peer));
  using namespace asio::experimental::awaitable_operators;
  auto [accept, hs] = co_await (server->async_accept(asio::as_tuple(asio::use_awaitable)) &&
                                ws::client_handshake(std::move(p.socket), ws::ClientHandshake{"127.0.0.1", "/", nullptr, ""}));
  EXPECT_FALSE(accept) << accept.message();
  EXPECT_TRUE(hs.connection);
  co_return ClientPair{hs.connection, std::move(server)};
}

// Our server against a Beast client.
asio::awaitable<ClientPair> our_server() {
  auto p = co_await tcp_pair();
  auto client = std::make_unique<BeastWs>(std::move(p.socket));
  using namespace asio::experimental::awaitable_operators;
  auto [srv, hs] = co_await (ws::server_accept(std::move(p.peer), nullptr, [](const std::string&) { return 101u; }) &&
                             client->async_handshake("127.0.0.1", "/", asio::as_tuple(asio::use_awaitable)));
  EXPECT_FALSE(std::get<0>(hs)) << std::get<0>(hs).message();
  EXPECT_TRUE(srv.connection) << srv.error;
  co_return ClientPair{srv.connection, std::move(client)};
}

asio::awaitable<Bytes> beast_read(BeastWs& s, bool* text = nullptr) {
  beast::flat_buffer buf;
  auto [ec, n] = co_await s.async_read(buf, asio::as_tuple(asio::use_awaitable));
  EXPECT_FALSE(ec) << ec.message();
  if (text) *text = s.got_text();
  const auto* p = static_cast<const std::uint8_t*>(buf.data().data());
  co_return Bytes(p, p + n);
}

// Both directions of both pairings: many messages (some of them in many
// frames, as Beast sends a message larger than its write buffer), control
// frames between them, and the close that one side starts.
TEST(Frames, InteroperateWithBeastBothWaysAndCloseCleanly) {
  nebu::rt::Runtime rt(2, 1);
  for (bool ours_is_client : {true, false}) {
    SCOPED_TRACE(ours_is_client ? "our client, Beast server" : "our server, Beast client");
    run_on(rt.make_strand(), [](bool client) -> asio::awaitable<void> {
      auto p = client ? co_await our_client() : co_await our_server();
      BeastWs& peer = *p.beast;
      peer.auto_fragment(true);
      peer.write_buffer_bytes(4096);
      peer.binary(true);
      bool got_ping = false, got_pong = false;
      peer.control_callback([&](websocket::frame_type k, beast::string_view) {
        if (k == websocket::frame_type::ping) got_ping = true;
        if (k == websocket::frame_type::pong) got_pong = true;
      });

      // Beast -> ours: one message in many frames, a ping, a text, a small binary.
      const Bytes big = pattern(300000, 1);
      co_await peer.async_write(asio::buffer(big), asio::use_awaitable);
      co_await peer.async_ping({}, asio::use_awaitable);
      peer.text(true);
      co_await peer.async_write(asio::buffer(std::string("h\xC3\xA9llo")), asio::use_awaitable);
      peer.binary(true);
      co_await peer.async_write(asio::buffer(pattern(10, 2)), asio::use_awaitable);
      auto m = co_await p.ours->receive();
      EXPECT_EQ(m.kind, Kind::Binary);
      EXPECT_TRUE(m.data == big);
      m = co_await p.ours->receive();
      EXPECT_EQ(m.kind, Kind::Ping);
      m = co_await p.ours->receive();
      EXPECT_EQ(m.kind, Kind::Text);
      EXPECT_EQ(m.text(), "h\xC3\xA9llo");
      m = co_await p.ours->receive();
      EXPECT_EQ(m.kind, Kind::Binary);
      EXPECT_TRUE(m.data == pattern(10, 2));

      // ours -> Beast: 200 messages left in the write buffer, then flushed;
      // a big one past the buffer.
      for (int i = 0; i < 200; ++i)
        EXPECT_FALSE(co_await p.ours->send_binary(pattern(static_cast<std::size_t>(i) * 97, static_cast<std::uint8_t>(i)),
                                                  ws::Flush::Later));
      EXPECT_FALSE(co_await p.ours->flush());
      EXPECT_FALSE(co_await p.ours->send_binary(pattern(1 << 20, 9)));
      for (int i = 0; i < 200; ++i) {
        auto b = co_await beast_read(peer);
        EXPECT_TRUE(b == pattern(static_cast<std::size_t>(i) * 97, static_cast<std::uint8_t>(i))) << i;
      }
      EXPECT_TRUE(co_await beast_read(peer) == pattern(1 << 20, 9));
      // Beast saw the pong to its ping on the way (it went out before the 200).
      EXPECT_TRUE(got_pong);

      if (client) {
        // Beast closes: ours reports the close, answers it, and ends.
        auto [ec] = co_await (peer.async_close(websocket::close_reason(websocket::close_code::going_away, "later"),
                                               asio::as_tuple(asio::use_awaitable)));
        EXPECT_FALSE(ec) << ec.message();
        m = co_await p.ours->receive();
        EXPECT_EQ(m.kind, Kind::Close);
        EXPECT_EQ(ws::close_frame_debug(m.close), "Some(CloseFrame { code: 1001, reason: \"later\" })");
      } else {
        // Ours pings and closes: Beast's read answers the ping and ends with
        // our reason, and Beast answers the close.
        EXPECT_FALSE(co_await p.ours->send_ping("x"));
        EXPECT_FALSE(co_await p.ours->send_close(1000, "bye"));
        beast::flat_buffer buf;
        auto [ec, n] = co_await peer.async_read(buf, asio::as_tuple(asio::use_awaitable));
        EXPECT_EQ(ec, websocket::error::closed);
        EXPECT_EQ(peer.reason().code, websocket::close_code::normal);
        EXPECT_EQ(std::string(peer.reason().reason.c_str()), "bye");
        m = co_await p.ours->receive();
        EXPECT_EQ(m.kind, Kind::Pong);
        m = co_await p.ours->receive();
        EXPECT_EQ(m.kind, Kind::Close);
        EXPECT_EQ(ws::close_frame_debug(m.close), "Some(CloseFrame { code: 1000, reason: \"\" })");
        // After our close nothing more is sent.
        EXPECT_EQ(co_await p.ours->send_binary(pattern(3, 3)), websocket::error::closed);
        EXPECT_TRUE(got_ping);
      }
      m = co_await p.ours->receive();
      EXPECT_EQ(m.kind, Kind::End);
    }(ours_is_client));
  }
}

// A frame of the client, read off the raw socket: opcode and unmasked payload.
struct RawFrame {
  int opcode = -1;
  bool masked = false;
  Bytes payload;
};

asio::awaitable<RawFrame> read_raw_frame(tcp::socket& s) {
  RawFrame f;
  std::uint8_t h[2];
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(h), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return f;
  f.opcode = h[0] & 0x0F;
  f.masked = (h[1] & 0x80) != 0;
  std::uint64_t len = h[1] & 0x7F;
  if (len >= 126) {
    std::uint8_t ext[8];
    const std::size_t k = len == 126 ? 2 : 8;
    co_await asio::async_read(s, asio::buffer(ext, k), asio::use_awaitable);
    len = 0;
    for (std::size_t i = 0; i < k; ++i) len = (len << 8) | ext[i];
  }
  std::uint8_t key[4] = {0, 0, 0, 0};
  if (f.masked) co_await asio::async_read(s, asio::buffer(key), asio::use_awaitable);
  f.payload.resize(len);
  co_await asio::async_read(s, asio::buffer(f.payload), asio::use_awaitable);
  for (std::size_t i = 0; i < len; ++i) f.payload[i] ^= key[i % 4];
  co_return f;
}

Bytes raw(std::initializer_list<int> bytes) {
  Bytes b;
  for (int v : bytes) b.push_back(static_cast<std::uint8_t>(v));
  return b;
}

// Each violation by the server gets the close code that names it, the read
// ends with an error, and the connection is dropped.
TEST(Frames, ProtocolViolationsAreAnsweredWithTheirCloseCode) {
  Bytes too_big = raw({0x82, 0x7F, 0, 0, 0, 0, 0, 0x40, 0, 1});  // 4 MiB + 1 declared
  Bytes control_126 = raw({0x89, 0x7E, 0, 126});
  control_126.resize(control_126.size() + 126, 'p');
  const struct {
    const char* name;
    Bytes bytes;
    int code;
  } cases[] = {
      {"masked frame from the server", raw({0x82, 0x81, 1, 2, 3, 4, 5}), 1002},
      {"reserved bit", raw({0xC2, 0x00}), 1002},
      {"unknown opcode", raw({0x83, 0x00}), 1002},
      {"continuation without a message", raw({0x80, 0x01, 'x'}), 1002},
      {"new message inside a message", raw({0x02, 0x01, 'a', 0x82, 0x01, 'b'}), 1002},
      {"fragmented ping", raw({0x09, 0x00}), 1002},
      {"ping over 125 bytes", control_126, 1002},
      {"16-bit length for a short frame", raw({0x82, 0x7E, 0, 5, 1, 2, 3, 4, 5}), 1002},
      {"text that is not UTF-8", raw({0x81, 0x02, 0xC3, 0x28}), 1007},
      {"message over the limit", too_big, 1009},
      {"close code that may not be sent", raw({0x88, 0x02, 0x03, 0xED}), 1002},
      {"close payload of one byte", raw({0x88, 0x01, 0x03}), 1002},
      {"close reason that is not UTF-8", raw({0x88, 0x03, 0x03, 0xE8, 0xFF}), 1007},
  };
  nebu::rt::Runtime rt(2, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_on(rt.make_strand(), [](const Bytes& bytes, int code) -> asio::awaitable<void> {
      auto p = co_await our_client();
      tcp::socket& s = p.beast->next_layer();
      co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
      auto m = co_await p.ours->receive();
      EXPECT_EQ(m.kind, Kind::Error);
      EXPECT_FALSE(m.error.empty());
      auto f = co_await read_raw_frame(s);
      EXPECT_EQ(f.opcode, 8);
      EXPECT_TRUE(f.masked);
      EXPECT_EQ(f.payload.size(), 2u);
      if (f.payload.size() >= 2) EXPECT_EQ((f.payload[0] << 8) | f.payload[1], code);
      // Then the connection goes.
      std::uint8_t one;
      auto [ec, n] = co_await s.async_read_some(asio::buffer(&one, 1), asio::as_tuple(asio::use_awaitable));
      EXPECT_TRUE(ec);
      m = co_await p.ours->receive();
      EXPECT_EQ(m.kind, Kind::End);
    }(c.bytes, c.code));
  }
}

// Frames that arrive together are taken apart; a ping inside a fragmented
// message is reported and answered at once, the message when it is whole.
TEST(Frames, FramesReadTogetherAndAPingInsideAMessage) {
  nebu::rt::Runtime rt(2, 1);
  run_on(rt.make_strand(), []() -> asio::awaitable<void> {
    auto p = co_await our_client();
    tcp::socket& s = p.beast->next_layer();
    Bytes burst;
    for (int i = 0; i < 50; ++i) {
      const Bytes one = raw({0x82, 0x03, i, i + 1, i + 2});
      burst.insert(burst.end(), one.begin(), one.end());
    }
    const Bytes tail = raw({0x01, 0x02, 'a', 'b', 0x89, 0x01, 'p', 0x80, 0x01, 'c'});
    burst.insert(burst.end(), tail.begin(), tail.end());
    co_await asio::async_write(s, asio::buffer(burst), asio::use_awaitable);
    for (int i = 0; i < 50; ++i) {
      auto m = co_await p.ours->receive();
      EXPECT_EQ(m.kind, Kind::Binary);
      EXPECT_TRUE(m.data == raw({i, i + 1, i + 2})) << i;
    }
    auto m = co_await p.ours->receive();
    EXPECT_EQ(m.kind, Kind::Ping);
    EXPECT_TRUE(m.data == raw({'p'}));
    m = co_await p.ours->receive();
    EXPECT_EQ(m.kind, Kind::Text);
    EXPECT_EQ(m.text(), "abc");
    auto pong = co_await read_raw_frame(s);
    EXPECT_EQ(pong.opcode, 10);
    EXPECT_TRUE(pong.masked);
    EXPECT_TRUE(pong.payload == raw({'p'}));
  }());
}

// Messages left for later wait in the write buffer until a flush, or until
// the buffer holds its limit.
TEST(Frames, MessagesLeftForLaterWaitForAFlushOrAFullBuffer) {
  nebu::rt::Runtime rt(2, 1);
  run_on(rt.make_strand(), []() -> asio::awaitable<void> {
    auto p = co_await our_client();
    tcp::socket& s = p.beast->next_layer();
    EXPECT_FALSE(co_await p.ours->send_binary(pattern(1000, 1), ws::Flush::Later));
    EXPECT_FALSE(co_await p.ours->send_binary(pattern(1000, 1), ws::Flush::Later));
    co_await nebu::testing::sleep_for(50ms);
    EXPECT_EQ(s.available(), 0u);
    EXPECT_FALSE(co_await p.ours->flush());
    auto a = co_await read_raw_frame(s);
    auto b = co_await read_raw_frame(s);
    EXPECT_TRUE(a.payload == pattern(1000, 1));
    EXPECT_TRUE(b.payload == pattern(1000, 1));
    // Without a flush, the buffer goes out once it holds its limit.
    const std::size_t each = 32 * 1024;
    std::size_t sent = 0;
    while (sent < ws::WRITE_BUFFER_BYTES) {
      EXPECT_FALSE(co_await p.ours->send_binary(pattern(each, 5), ws::Flush::Later));
      sent += each + 8;
    }
    for (std::size_t got = 0; got < sent; got += each + 8) {
      auto f = co_await read_raw_frame(s);
      EXPECT_EQ(f.opcode, 2);
      EXPECT_TRUE(f.payload == pattern(each, 5));
    }
  }());
}

}  // namespace

// One frame as a peer writes it; masked with a key of its own when `mask`.
Bytes frame_bytes(int opcode, bool fin, const Bytes& payload, bool mask, std::uint8_t key_seed) {
  Bytes b;
  b.push_back(static_cast<std::uint8_t>((fin ? 0x80 : 0) | opcode));
  const std::uint8_t m = mask ? 0x80 : 0;
  const std::size_t n = payload.size();
  if (n < 126) {
    b.push_back(static_cast<std::uint8_t>(m | n));
  } else if (n <= 0xFFFF) {
    b.push_back(static_cast<std::uint8_t>(m | 126));
    b.push_back(static_cast<std::uint8_t>(n >> 8));
    b.push_back(static_cast<std::uint8_t>(n));
  } else {
    b.push_back(static_cast<std::uint8_t>(m | 127));
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * i)));
  }
  const std::uint8_t key[4] = {key_seed, static_cast<std::uint8_t>(key_seed * 3 + 1), 0x5A,
                               static_cast<std::uint8_t>(~key_seed)};
  if (mask) b.insert(b.end(), key, key + 4);
  for (std::size_t i = 0; i < n; ++i) b.push_back(mask ? payload[i] ^ key[i % 4] : payload[i]);
  return b;
}

// A bulk transfer sends whole messages of one size, and the reader reads
// each next one straight into a buffer of its own, expecting it to be like
// the last. Frames that break the run (another size or kind, a ping, a
// fragmented message, a long length) and reads that end anywhere (inside a
// header, a key, a payload) still give every message whole and in order,
// to a client and to a server.
TEST(Frames, RunsOfAlikeFramesAndWhatBreaksThemArriveWhole) {
  nebu::rt::Runtime rt(2, 1);
  for (bool server : {false, true}) {
    SCOPED_TRACE(server ? "our server" : "our client");
    run_on(rt.make_strand(), [](bool server) -> asio::awaitable<void> {
      auto p = server ? co_await our_server() : co_await our_client();
      tcp::socket& s = p.beast->next_layer();
      const bool mask = server;
      struct Sent {
        Kind kind;
        Bytes payload;
      };
      std::vector<Sent> expected;
      Bytes wire;
      std::uint8_t seed = 1;
      auto add = [&](int opcode, bool fin, const Bytes& payload) {
        const Bytes f = frame_bytes(opcode, fin, payload, mask, seed++);
        wire.insert(wire.end(), f.begin(), f.end());
      };
      auto message = [&](Kind kind, const Bytes& payload) {
        add(kind == Kind::Text ? 1 : 2, true, payload);
        expected.push_back({kind, payload});
      };
      auto text = [](std::size_t n, char c) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<std::uint8_t>(c);
        return b;
      };
      for (int i = 0; i < 12; ++i) message(Kind::Binary, pattern(20000, static_cast<std::uint8_t>(i)));
      message(Kind::Text, text(20000, 't'));                    // same size, another kind
      for (int i = 0; i < 3; ++i) message(Kind::Binary, pattern(20000, static_cast<std::uint8_t>(40 + i)));
      add(9, true, raw({'p', 'i'}));                            // a ping between two alike frames
      expected.push_back({Kind::Ping, raw({'p', 'i'})});        // reported with its payload
      for (int i = 0; i < 3; ++i) message(Kind::Binary, pattern(20000, static_cast<std::uint8_t>(50 + i)));
      message(Kind::Binary, pattern(20001, 60));                // one byte longer
      message(Kind::Binary, pattern(70000, 61));                // a 64-bit length
      message(Kind::Binary, pattern(70000, 62));
      add(2, false, pattern(20000, 63));                        // a message in two frames
      add(0, true, pattern(20000, 64));
      {
        Bytes whole = pattern(20000, 63);
        const Bytes second = pattern(20000, 64);
        whole.insert(whole.end(), second.begin(), second.end());
        expected.push_back({Kind::Binary, whole});
      }
      message(Kind::Binary, raw({1, 2, 3}));
      for (int i = 0; i < 5; ++i) message(Kind::Binary, pattern(20000, static_cast<std::uint8_t>(70 + i)));

      // The bytes go out in pieces of uneven sizes with pauses in between,
      // so that reads end at every kind of place.
      auto write = [&]() -> asio::awaitable<void> {
        static constexpr std::size_t sizes[] = {1, 3, 9, 4096, 20004, 2, 65536, 13, 30000, 7, 150000};
        asio::steady_timer pause(co_await asio::this_coro::executor);
        std::size_t at = 0;
        for (std::size_t k = 0; at < wire.size(); ++k) {
          const std::size_t n = std::min(sizes[k % std::size(sizes)], wire.size() - at);
          co_await asio::async_write(s, asio::buffer(wire.data() + at, n), asio::use_awaitable);
          at += n;
          pause.expires_after(1ms);
          co_await pause.async_wait(asio::use_awaitable);
        }
      };
      auto read = [&]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i < expected.size(); ++i) {
          auto m = co_await p.ours->receive();
          EXPECT_EQ(m.kind, expected[i].kind) << "message " << i << ": " << m.error;
          EXPECT_TRUE(m.data == expected[i].payload) << "message " << i << " of " << m.data.size() << " bytes";
          if (m.kind != expected[i].kind) co_return;
        }
      };
      using namespace asio::experimental::awaitable_operators;
      co_await (write() && read());
    }(server));
  }
}

// While a write of ours cannot finish (the peer reads nothing), every ping
// the peer sends replaces the one pong left waiting: however many pings
// arrive, what is held for the peer is one pong, and it answers the latest.
TEST(Frames, PingsBehindAStuckWriteLeaveOnlyTheLatestPong) {
  nebu::rt::Runtime rt(2, 1);
  run_on(rt.make_strand(), []() -> asio::awaitable<void> {
    auto p = co_await our_client();
    tcp::socket& s = p.beast->next_layer();
    // A fixed small receive buffer: the big message cannot all be in flight.
    s.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
    const Bytes big = pattern(8 << 20, 3);  // twice what the kernel holds in flight
    constexpr int kPings = 20000;
    auto ping_payload = [](int i) {
      std::string t = "ping " + std::to_string(i);
      t.resize(125, '.');
      return Bytes(t.begin(), t.end());
    };
    auto send_big = [&]() -> asio::awaitable<void> { EXPECT_FALSE(co_await p.ours->send_binary(big)); };
    auto peer = [&]() -> asio::awaitable<void> {
      // Once the big message's first bytes are here its write is under way,
      // and it stays so until this side reads it all.
      while (s.available() == 0) co_await nebu::testing::sleep_for(1ms);
      Bytes wire(kPings * 127);  // unmasked pings of 125 bytes
      for (int i = 0; i < kPings; ++i) {
        std::uint8_t* at = wire.data() + i * 127;
        at[0] = 0x89;
        at[1] = 125;
        std::memcpy(at + 2, ping_payload(i).data(), 125);
      }
      const Bytes marker = frame_bytes(2, true, raw({'m'}), false, 0);
      wire.insert(wire.end(), marker.begin(), marker.end());
      co_await asio::async_write(s, asio::buffer(wire), asio::use_awaitable);
      // Every ping is read once the message behind them is; those reported
      // carry their payloads.
      int without_payload = 0;
      for (;;) {
        auto m = co_await p.ours->receive();
        if (m.kind != Kind::Ping) {
          EXPECT_EQ(m.kind, Kind::Binary) << m.error;
          break;
        }
        if (m.text().substr(0, 5) != "ping ") ++without_payload;
      }
      EXPECT_EQ(without_payload, 0);

      auto f = co_await read_raw_frame(s);
      EXPECT_EQ(f.opcode, 2);
      EXPECT_EQ(f.payload.size(), big.size());
      f = co_await read_raw_frame(s);
      EXPECT_EQ(f.opcode, 10);
      EXPECT_TRUE(f.payload == ping_payload(kPings - 1))
          << std::string(f.payload.begin(), f.payload.begin() + std::min<std::size_t>(f.payload.size(), 12));
      // Nothing more was held: the next ping's pong is the next frame, and
      // it goes out ahead of the close that answers the close behind it.
      Bytes after = frame_bytes(9, true, raw({'a', 'f', 't', 'e', 'r'}), false, 0);
      const Bytes close = frame_bytes(8, true, raw({0x03, 0xE8}), false, 0);
      after.insert(after.end(), close.begin(), close.end());
      co_await asio::async_write(s, asio::buffer(after), asio::use_awaitable);
      f = co_await read_raw_frame(s);
      EXPECT_EQ(f.opcode, 10);
      EXPECT_TRUE(f.payload == raw({'a', 'f', 't', 'e', 'r'}));
      f = co_await read_raw_frame(s);
      EXPECT_EQ(f.opcode, 8);
      EXPECT_TRUE(f.payload == raw({0x03, 0xE8}));
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (send_big() && peer());
  }());
}
