// A relay that floods TLS 1.2 renegotiation requests and never reads, met
// through the program's own path (connect_relay, then run_mux with the
// application's settings): prints the process's resident memory once a
// second, its peak, and how the tunnel ended.
//
//   bench_renegotiation_flood [seconds of flooding, default 20]
//
// Not a timed benchmark: a measurement to run by hand.
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "mux/mux.hpp"
#include "net/dial.hpp"
#include "rt/runtime.hpp"
#include "support/tls_ca.hpp"
#include "support/ws_accept.hpp"

namespace asio = nebu::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.compare(0, key.size(), key) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  return -1;
}


// Accepts one connection, answers the upgrade, then asks for renegotiation
// over and over for `seconds` without reading another byte.
void flood(tcp::acceptor& acceptor, SSL_CTX* ctx, int seconds, std::atomic<long>& requests) {
  tcp::socket s = acceptor.accept();
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, s.native_handle());
  if (SSL_accept(ssl) != 1) {
    std::fprintf(stderr, "peer: TLS handshake failed\n");
    SSL_free(ssl);
    return;
  }
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) {
      SSL_free(ssl);
      return;
    }
    request.append(buf, static_cast<std::size_t>(n));
  }
  const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " + nebu::testing::websocket_accept_for_request(request) + "\r\n\r\n";
  SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    for (int i = 0; i < 1000; ++i) {
      if (SSL_renegotiate(ssl) != 1 || SSL_do_handshake(ssl) != 1) {
        std::printf("peer: its connection ended after %ld requests\n", requests.load());
        SSL_free(ssl);
        return;
      }
      requests.fetch_add(1);
    }
  }
  std::printf("peer: stopped flooding after %ld requests\n", requests.load());
  SSL_free(ssl);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  std::signal(SIGPIPE, SIG_IGN);
  nebu::testing::TestCa ca;
  nebu::testing::ScopedEnv roots("SSL_CERT_FILE", ca.ca_file().c_str()), dir("SSL_CERT_DIR", nullptr);
  auto server = ca.server_context();
  SSL_CTX_set_max_proto_version(server->native_handle(), TLS1_2_VERSION);

  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  std::atomic<long> requests{0};
  std::thread peer([&] { flood(acceptor, server->native_handle(), seconds, requests); });

  const long idle = status_kib("VmRSS");
  nebu::rt::Runtime rt(2, 1);
  const auto start = Clock::now();
  std::atomic<bool> done{false};
  std::string ending;
  auto tunnel = [&]() -> asio::awaitable<void> {
    auto r = co_await nebu::net::connect_relay("wss://127.0.0.1:" + std::to_string(port) + "/bridge?token=flood",
                                               std::nullopt, nebu::net::DialTimeouts{});
    if (!r) {
      ending = "dial failed: " + r.error().to_string();
      co_return;
    }
    // As the tunnel task configures it: the dialer towards the local ADB
    // server, the default limits.
    nebu::mux::MuxConfig config;
    config.role = nebu::mux::MuxRole::dialer;
    config.dial_addr = "127.0.0.1:5037";
    auto result = co_await nebu::mux::run_mux(r.value(), config, std::make_shared<nebu::mux::TunnelStats>());
    ending = result ? std::string("ended cleanly") : result.error();
  };
  auto fut = asio::co_spawn(rt.executor(), tunnel(), asio::use_future);
  int tick = 0;
  while (fut.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (++tick % 10 == 0)
      std::printf("%5.1f s  rss %ld MiB  requests %ld\n", std::chrono::duration<double>(Clock::now() - start).count(),
                  status_kib("VmRSS") / 1024, requests.load());
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("tunnel after %.1f s: %s\n", took, ending.c_str());
  std::printf("rss idle %ld MiB, peak %ld MiB\n", idle / 1024, status_kib("VmHWM") / 1024);
  std::fflush(stdout);
  std::_Exit(0);  // the peer may still be flooding a dead socket
}
