// The TLS layer beneath wss://: data integrity across many records and
// buffers, how the stream ends, cancellation, and how many records one
// socket read brings in. Both ends are TlsStreams on loopback, with the
// throw-away CA's server certificate, on one strand of a two-thread runtime
// (as a connection runs).
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/ssl.hpp>
#include <cstring>
#include <optional>

#include "rt/runtime.hpp"
#include "support/async.hpp"
#include "support/tls_ca.hpp"
#include "ws/tls_stream.hpp"

using namespace std::chrono_literals;
using namespace nebu::asio::experimental::awaitable_operators;
namespace asio = nebu::asio;
namespace ssl = asio::ssl;
namespace ws = nebu::ws;
using tcp = asio::ip::tcp;
using nebu::error_code;
using nebu::testing::run_on;
using nebu::testing::sleep_for;
using nebu::testing::TestCa;
using Bytes = std::vector<unsigned char>;

namespace {

struct Ends {
  std::unique_ptr<ws::TlsStream> client;
  std::unique_ptr<ws::TlsStream> server;
};

struct Contexts {
  TestCa ca;
  std::shared_ptr<ssl::context> server = ca.server_context();
  std::shared_ptr<ssl::context> client = [this] {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->load_verify_file(ca.ca_file().string());
    return ctx;
  }();
};

// Two connected ends before their handshake; the client checks "localhost".
asio::awaitable<Ends> connect(ssl::context& client_ctx, ssl::context& server_ctx) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket c(ex);
  co_await c.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto s = co_await acceptor.async_accept(asio::use_awaitable);
  Ends e{std::make_unique<ws::TlsStream>(std::move(c), client_ctx),
         std::make_unique<ws::TlsStream>(std::move(s), server_ctx)};
  SSL_set_tlsext_host_name(e.client->native_handle(), "localhost");
  SSL_set1_host(e.client->native_handle(), "localhost");
  e.client->set_verify_mode(ssl::verify_peer);
  co_return e;
}

asio::awaitable<Ends> connected(Contexts& ctx) {
  auto e = co_await connect(*ctx.client, *ctx.server);
  co_await (e.client->async_handshake(ssl::stream_base::client, asio::use_awaitable) &&
            e.server->async_handshake(ssl::stream_base::server, asio::use_awaitable));
  co_return e;
}

Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  std::uint32_t x = seed;
  for (auto& c : b) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<unsigned char>(x >> 24);
  }
  return b;
}

// Writes `data` in sequences of several buffers of uneven sizes (some far
// beyond a record, some a few bytes), optionally asking for a key update
// half-way; counts the writes it made in `calls`.
asio::awaitable<void> write_all(ws::TlsStream& s, const Bytes& data, bool key_update, std::size_t* calls = nullptr) {
  static constexpr std::size_t sizes[] = {1, 14, 700, 16384, 16385, 40000, 3, 100000, 300007, 5, 16379};
  std::size_t at = 0, k = 0;
  bool updated = false;
  while (at < data.size()) {
    std::vector<asio::const_buffer> seq;
    const std::size_t count = 1 + k % 7;
    for (std::size_t i = 0; i < count && at < data.size(); ++i, ++k) {
      const std::size_t n = std::min(sizes[k % std::size(sizes)], data.size() - at);
      seq.emplace_back(data.data() + at, n);
      at += n;
    }
    for (std::size_t first = 0; first < seq.size();) {
      std::size_t n = co_await s.async_write_some(std::vector(seq.begin() + first, seq.end()), asio::use_awaitable);
      if (calls) ++*calls;
      for (; first < seq.size() && n >= seq[first].size(); ++first) n -= seq[first].size();
      if (first < seq.size()) seq[first] += n;
    }
    if (key_update && !updated && at > data.size() / 2) {
      EXPECT_EQ(SSL_key_update(s.native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
      updated = true;
    }
  }
}

// Reads `n` bytes in small pieces, now and then into two buffers at once.
asio::awaitable<Bytes> read_exactly(ws::TlsStream& s, std::size_t n) {
  static constexpr std::size_t sizes[] = {1, 100, 1000, 5000, 17000, 3};
  Bytes got(n);
  std::size_t at = 0, k = 0;
  while (at < n) {
    const std::size_t a = std::min(sizes[k % std::size(sizes)], n - at);
    const std::size_t b = std::min(sizes[(k + 2) % std::size(sizes)], n - at - a);
    ++k;
    std::array<asio::mutable_buffer, 2> seq{asio::buffer(got.data() + at, a), asio::buffer(got.data() + at + a, b)};
    at += co_await s.async_read_some(seq, asio::use_awaitable);
  }
  co_return got;
}

// Waits until the socket beneath has at least `n` bytes of ciphertext in.
asio::awaitable<void> until_available(ws::TlsStream& s, std::size_t n) {
  for (int i = 0; i < 2000 && s.next_layer().available() < n; ++i) co_await sleep_for(1ms);
  EXPECT_GE(s.next_layer().available(), n);
}

TEST(TlsStream, LargeTransfersBothWaysArriveIntact) {
  Contexts ctx;
  nebu::rt::Runtime rt(2, 1);
  run_on(rt.make_strand(), [&]() -> asio::awaitable<void> {
    auto e = co_await connected(ctx);
    const std::size_t n = 6 * 1024 * 1024 + 12345;
    const Bytes up = pattern(n, 1), down = pattern(n, 2);
    const auto client_writes = e.client->counters().socket_writes, server_writes = e.server->counters().socket_writes;
    const auto client_flushes = e.client->counters().reader_flushes,
               server_flushes = e.server->counters().reader_flushes;
    std::size_t client_calls = 0, server_calls = 0;
    // Both ends write and read at once, and each asks for a key update
    // while the other end's writer is busy.
    auto [to_server, to_client] = co_await (
        (write_all(*e.client, up, true, &client_calls) && read_exactly(*e.server, n)) &&
        (write_all(*e.server, down, true, &server_calls) && read_exactly(*e.client, n)));
    EXPECT_TRUE(to_server == up);
    EXPECT_TRUE(to_client == down);
    // Each write went out in one socket write, whatever its buffers; reads
    // took many records each. (The answer to the peer's key update goes out
    // on its own when it comes while this end's writer is between writes.)
    EXPECT_EQ(e.client->counters().socket_writes - client_writes -
                  (e.client->counters().reader_flushes - client_flushes),
              client_calls);
    EXPECT_EQ(e.server->counters().socket_writes - server_writes -
                  (e.server->counters().reader_flushes - server_flushes),
              server_calls);
    const std::size_t records = n / 16384;
    EXPECT_LT(e.client->counters().socket_reads * 2, records);
    EXPECT_LT(e.server->counters().socket_reads * 2, records);
  }());
}

TEST(TlsStream, RenegotiationIsRefusedByTheReaderAlone) {
  Contexts ctx;
  nebu::rt::Runtime rt(2, 1);
  run_on(rt.make_strand(), [&]() -> asio::awaitable<void> {
    auto e = co_await connect(*ctx.client, *ctx.server);
    SSL_set_max_proto_version(e.client->native_handle(), TLS1_2_VERSION);
    co_await (e.client->async_handshake(ssl::stream_base::client, asio::use_awaitable) &&
              e.server->async_handshake(ssl::stream_base::server, asio::use_awaitable));
    // A server that asks for a new handshake (the refusal is ours, not the
    // test server's), and data behind the request.
    SSL* server = e.server->native_handle();
    SSL_clear_options(server, SSL_OP_NO_RENEGOTIATION);
    EXPECT_EQ(SSL_renegotiate(server), 1);
    const Bytes data = pattern(30000, 3);
    co_await asio::async_write(*e.server, asio::buffer(data), asio::use_awaitable);
    // The client only reads: the data arrives, and its refusal goes out from
    // the read, which the server reads as the end of the connection.
    EXPECT_TRUE(co_await read_exactly(*e.client, data.size()) == data);
    EXPECT_EQ(e.client->counters().reader_flushes, 1u);
    Bytes b(100);
    auto [ec, n] = co_await e.server->async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec.category(), asio::error::get_ssl_category()) << ec.message();
    EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(ec.value())), SSL_R_NO_RENEGOTIATION) << ec.message();
  }());
}

// A peer that keeps asking TLS for answers and never reads: TLS 1.2
// renegotiation requests (each refused with an alert) or TLS 1.3 key updates
// that ask for one back. The answers cannot leave; what the stream holds for
// the peer stays bounded, and the read ends with an error that says why.
TEST(TlsStream, RequestsOfAPeerThatNeverReadsTheAnswersAreBounded) {
  Contexts ctx;
  nebu::rt::Runtime rt(2, 1);
  struct Case {
    const char* what;
    int version;
    int (*ask)(SSL*);
  };
  const Case cases[] = {
      {"renegotiation requests", TLS1_2_VERSION, [](SSL* s) { return SSL_renegotiate(s); }},
      {"key updates", TLS1_3_VERSION, [](SSL* s) { return SSL_key_update(s, SSL_KEY_UPDATE_REQUESTED); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run_on(rt.make_strand(), [&]() -> asio::awaitable<void> {
      auto e = co_await connect(*ctx.client, *ctx.server);
      SSL_set_max_proto_version(e.client->native_handle(), c.version);
      // Small socket buffers: the answers pile up in the stream after a few
      // KiB instead of after the kernel's megabytes.
      e.client->next_layer().set_option(asio::socket_base::send_buffer_size(8192));
      e.server->next_layer().set_option(asio::socket_base::receive_buffer_size(8192));
      co_await (e.client->async_handshake(ssl::stream_base::client, asio::use_awaitable) &&
                e.server->async_handshake(ssl::stream_base::server, asio::use_awaitable));
      const std::size_t idle = e.client->held_for_peer();
      std::size_t most = idle;
      error_code read_ec;
      bool reading = true;
      auto client_reads = [&]() -> asio::awaitable<void> {
        Bytes b(4096);
        for (;;) {
          auto [ec, n] = co_await e.client->async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
          most = std::max(most, e.client->held_for_peer());
          if (ec) {
            read_ec = ec;
            break;
          }
        }
        reading = false;
        e.client->next_layer().close();  // lets a blocked flood end
      };
      auto server_floods = [&]() -> asio::awaitable<void> {
        SSL* s = e.server->native_handle();
        SSL_clear_options(s, SSL_OP_NO_RENEGOTIATION);
        // About 4 MiB of requests, in batches.
        for (int batch = 0; batch < 128 && reading; ++batch) {
          for (int i = 0; i < 1000; ++i) {
            if (c.ask(s) != 1 || SSL_do_handshake(s) != 1) {
              ADD_FAILURE() << "the server cannot ask";
              co_return;
            }
          }
          auto [ec, n] =
              co_await e.server->async_write_some(asio::const_buffer(), asio::as_tuple(asio::use_awaitable));
          most = std::max(most, e.client->held_for_peer());
          if (ec) break;
        }
        e.server->next_layer().close();
      };
      co_await (client_reads() && server_floods());
      EXPECT_LT(most, idle + 1024 * 1024);
      EXPECT_EQ(read_ec, ws::TlsError::AnswersNotRead) << read_ec.message();
    }());
  }
}

TEST(TlsStream, ABigReadTakesManyRecordsFromOneSocketRead) {
  Contexts ctx;
  nebu::rt::Runtime rt(2, 1);
  run_on(rt.make_strand(), [&]() -> asio::awaitable<void> {
    auto e = co_await connected(ctx);
    const Bytes data = pattern(100 * 1024, 5);
    // 30 buffers, one write on the socket, every byte taken.
    std::vector<asio::const_buffer> seq;
    for (std::size_t at = 0; at < data.size(); at += data.size() / 30)
      seq.emplace_back(data.data() + at, std::min(data.size() / 30, data.size() - at));
    const auto writes = e.server->counters().socket_writes;
    EXPECT_EQ(co_await e.server->async_write_some(seq, asio::use_awaitable), data.size());
    EXPECT_EQ(e.server->counters().socket_writes, writes + 1);

    // All seven records in at once: one read of the caller's takes them all.
    co_await until_available(*e.client, data.size());
    auto reads = e.client->counters().socket_reads;
    Bytes got(128 * 1024);
    const std::size_t n = co_await e.client->async_read_some(asio::buffer(got), asio::use_awaitable);
    EXPECT_EQ(n, data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
    EXPECT_EQ(e.client->counters().socket_reads, reads + 1);

    // Small reads: each one drains what is buffered, without the socket.
    co_await e.server->async_write_some(asio::buffer(data), asio::use_awaitable);
    co_await until_available(*e.client, data.size());
    reads = e.client->counters().socket_reads;
    EXPECT_TRUE(co_await read_exactly(*e.client, data.size()) == data);
    EXPECT_EQ(e.client->counters().socket_reads, reads + 1);

    // One write takes at most WRITE_PLAIN_BYTES and says so.
    const Bytes big = pattern(600 * 1024, 6);
    auto [taken, head] = co_await (e.server->async_write_some(asio::buffer(big), asio::use_awaitable) &&
                                   read_exactly(*e.client, ws::tls_detail::WRITE_PLAIN_BYTES));
    EXPECT_EQ(taken, ws::tls_detail::WRITE_PLAIN_BYTES);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), big.begin()));
  }());
}

TEST(TlsStream, HowTheStreamEnds) {
  Contexts ctx;
  nebu::rt::Runtime rt(2, 1);
  const Bytes hello = pattern(5000, 7);

  // A close_notify reads as the end of the stream; both shutdowns complete.
  run_on(rt.make_strand(), [&]() -> asio::awaitable<void> {
    auto e = co_await connected(ctx);
    auto client_side = [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await read_exactly(*e.client, hello.size()) == hello);
      Bytes b(100);
      auto [ec, n] = co_await e.client->async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
      EXPECT_EQ(ec, asio::error::eof) << ec.message();
      EXPECT_EQ(n, 0u);
      auto [sec] = co_await e.client->async_shutdown(asio::as_tuple(asio::use_awaitable));
      EXPECT_FALSE(sec) << sec.message();
    };
    auto server_side = [&]() -> asio::awaitable<void> {
      co_await asio::async_write(*e.server, asio::buffer(hello), asio::use_awaitable);
      auto [ec] = co_await e.server->async_shutdown(asio::as_tuple(asio::use_awaitable));
      EXPECT_FALSE(ec) << ec.message();
    };
    co_await (client_side() && server_side());
  }());

  // Closing a WebSocket tears the TLS session down on both ends: TLS
  // shutdown, then TCP.
  run_on(rt.make_strand(), [&]() -> asio::awaitable<void> {
    auto e = co_await connected(ctx);
    auto teardown = [](ws::TlsStream& s, boost::beast::role_type role) -> asio::awaitable<void> {
      auto token = asio::as_tuple(asio::use_awaitable);
      auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
          [&s, role](auto handler) { ws::async_teardown(role, s, std::move(handler)); }, token);
      EXPECT_FALSE(ec) << ec.message();
    };
    co_await (teardown(*e.client, boost::beast::role_type::client) &&
              teardown(*e.server, boost::beast::role_type::server));
    EXPECT_TRUE(SSL_get_shutdown(e.client->native_handle()) & SSL_RECEIVED_SHUTDOWN);
    EXPECT_TRUE(SSL_get_shutdown(e.server->native_handle()) & SSL_RECEIVED_SHUTDOWN);
    EXPECT_FALSE(e.client->next_layer().is_open());
  }());

  // TCP ending without a close_notify is a truncation: after whole records,
  // inside a record, and during the handshake.
  enum class Cut { AfterRecords, InsideRecord, InHandshake };
  for (Cut cut : {Cut::AfterRecords, Cut::InsideRecord, Cut::InHandshake}) {
    SCOPED_TRACE(static_cast<int>(cut));
    run_on(rt.make_strand(), [&]() -> asio::awaitable<void> {
      if (cut == Cut::InHandshake) {
        auto e = co_await connect(*ctx.client, *ctx.server);
        e.server->next_layer().close();
        auto [ec] = co_await e.client->async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
        EXPECT_EQ(ec, asio::ssl::error::stream_truncated) << ec.message();
        co_return;
      }
      auto e = co_await connected(ctx);
      co_await asio::async_write(*e.server, asio::buffer(hello), asio::use_awaitable);
      if (cut == Cut::InsideRecord) {
        // The header of an application data record and a little of its body.
        const unsigned char partial[] = {0x17, 0x03, 0x03, 0x01, 0x00, 1, 2, 3, 4, 5, 6, 7};
        co_await asio::async_write(e.server->next_layer(), asio::buffer(partial), asio::use_awaitable);
      }
      e.server->next_layer().close();
      EXPECT_TRUE(co_await read_exactly(*e.client, hello.size()) == hello);
      Bytes b(100);
      auto [ec, n] = co_await e.client->async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
      EXPECT_EQ(ec, asio::ssl::error::stream_truncated) << ec.message();
      EXPECT_EQ(n, 0u);
    }());
  }
}

TEST(TlsStream, CertificateFailuresReadAsOpenSslGivesThem) {
  Contexts ctx;
  nebu::rt::Runtime rt(2, 1);
  // The client's error names the failed verification; the server gets the
  // client's alert, not a cut connection.
  struct Case {
    const char* what;
    std::shared_ptr<ssl::context> server;
    int server_reason;
  };
  const Case cases[] = {
      {"certificate of another CA", ctx.ca.untrusted_server_context(), SSL_R_TLSV1_ALERT_UNKNOWN_CA},
      {"other name", ctx.ca.server_context_for({"other.example"}), SSL_R_SSLV3_ALERT_BAD_CERTIFICATE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run_on(rt.make_strand(), [&]() -> asio::awaitable<void> {
      auto e = co_await connect(*ctx.client, *c.server);
      error_code client_ec, server_ec;
      auto client_side = [&]() -> asio::awaitable<void> {
        std::tie(client_ec) =
            co_await e.client->async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
      };
      auto server_side = [&]() -> asio::awaitable<void> {
        std::tie(server_ec) =
            co_await e.server->async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      };
      co_await (client_side() && server_side());
      EXPECT_EQ(client_ec.category(), asio::error::get_ssl_category());
      EXPECT_EQ(client_ec.message(), "certificate verify failed (SSL routines)");
      EXPECT_EQ(server_ec.category(), asio::error::get_ssl_category()) << server_ec.message();
      EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(server_ec.value())), c.server_reason)
          << server_ec.message();
    }());
  }
}

TEST(TlsStream, ACancelledReadLeavesTheStreamUsable) {
  Contexts ctx;
  nebu::rt::Runtime rt(2, 1);
  run_on(rt.make_strand(), [&]() -> asio::awaitable<void> {
    auto e = co_await connected(ctx);
    auto ex = co_await asio::this_coro::executor;
    Bytes b(1000);

    // Through the handler's cancellation slot: the socket read ends at once.
    asio::cancellation_signal signal;
    std::optional<error_code> result;
    asio::steady_timer done(ex, asio::steady_timer::time_point::max());
    e.client->async_read_some(asio::buffer(b), asio::bind_cancellation_slot(signal.slot(), [&](error_code ec, std::size_t) {
                                result = ec;
                                done.cancel();
                              }));
    co_await sleep_for(20ms);
    EXPECT_FALSE(result);
    signal.emit(asio::cancellation_type::total);
    co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(result.value_or(error_code{}), asio::error::operation_aborted);

    // Raced against a timer, as the connection's waits are.
    asio::steady_timer timer(ex, 20ms);
    auto first = co_await (e.client->async_read_some(asio::buffer(b), asio::use_awaitable) ||
                           timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);

    // Answers that need no socket still come after the call returns.
    bool zero_read = false, zero_write = false;
    e.client->async_read_some(asio::mutable_buffer(), [&](error_code, std::size_t) { zero_read = true; });
    e.client->async_write_some(asio::const_buffer(), [&](error_code, std::size_t) { zero_write = true; });
    EXPECT_FALSE(zero_read);
    EXPECT_FALSE(zero_write);
    co_await sleep_for(1ms);
    EXPECT_TRUE(zero_read && zero_write);

    // Nothing was lost: the next data arrives whole, both ways.
    const Bytes data = pattern(50000, 8);
    EXPECT_TRUE(co_await (write_all(*e.server, data, false) && read_exactly(*e.client, data.size())) == data);
    EXPECT_TRUE(co_await (write_all(*e.client, data, false) && read_exactly(*e.server, data.size())) == data);
  }());
}

}  // namespace

// The reads and writes that the WebSocket layer does at once when it can:
// a full socket leaves the rest of a write in a flight that the next write
// waits for, an empty one answers would_block, and whatever mix of the two
// kinds and the asynchronous ones runs, the bytes arrive whole and in order.
TEST(TlsStream, ReadsAndWritesDoneAtOnceKeepEveryByteInOrder) {
  Contexts ctx;
  nebu::rt::Runtime rt(2, 1);
  run_on(rt.make_strand(), [&]() -> asio::awaitable<void> {
    auto e = co_await connected(ctx);
    const auto would_block = [](const error_code& ec) { return ec == asio::error::would_block; };
    Bytes probe(10);
    error_code ec;
    EXPECT_EQ(ws::try_read(*e.client, asio::buffer(probe), ec), 0u);
    EXPECT_TRUE(would_block(ec)) << ec.message();

    // Nobody reads the server end: writes done at once fill the sockets,
    // and the one that finds them full leaves its rest in a flight.
    const Bytes data = pattern(24 * 1024 * 1024 + 777, 9);
    std::size_t at = 0;
    bool blocked = false;
    while (at < data.size() && !blocked) {
      const std::size_t n = ws::try_write(*e.client, asio::buffer(data.data() + at, data.size() - at), ec);
      if (would_block(ec)) {
        blocked = true;
        break;
      }
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_GT(n, 0u);
      if (ec || n == 0) co_return;
      at += n;
    }
    EXPECT_TRUE(blocked) << "the sockets took all " << at << " bytes";
    // The rest goes the usual way, behind the flight, while the server
    // reads, now at once and now through the reactor.
    auto rest = [&]() -> asio::awaitable<void> {
      co_await asio::async_write(*e.client, asio::buffer(data.data() + at, data.size() - at), asio::use_awaitable);
    };
    auto read_mixed = [&]() -> asio::awaitable<Bytes> {
      Bytes got(data.size());
      std::size_t have = 0, inline_reads = 0;
      while (have < got.size()) {
        const auto into = asio::buffer(got.data() + have, std::min<std::size_t>(got.size() - have, 70000));
        error_code rec;
        std::size_t n = ws::try_read(*e.server, into, rec);
        if (would_block(rec)) {
          n = co_await e.server->async_read_some(into, asio::use_awaitable);
        } else {
          EXPECT_FALSE(rec) << rec.message();
          if (rec) break;
          ++inline_reads;
        }
        have += n;
      }
      EXPECT_GT(inline_reads, 0u);
      co_return got;
    };
    const Bytes got = co_await (rest() && read_mixed());
    EXPECT_TRUE(got == data);

    // The end without close_notify reads as a cut stream here too.
    e.client->next_layer().close();
    co_await sleep_for(20ms);
    const std::size_t n = ws::try_read(*e.server, asio::buffer(probe), ec);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(ec, asio::ssl::error::stream_truncated) << ec.message();
  }());
}
