// Peak memory of the customer's side under a ping flood: the program's own
// `connect_relay` and `run_mux`, with the application's settings, against a
// relay that sends WebSocket pings back to back and reads nothing (the test
// relay's flood mode, in a process of its own, so that only the customer's
// side is counted). The relay first sends two tunnel Pings; the answers to
// them leave its reader waiting, and from then on nothing the customer
// writes is read, so the customer's writes stall while the pings keep coming.
//
// The run ends when the multiplexer ends (normally with "websocket write
// blocked for 15s; path is dead"), at the time limit, or once RSS passes the
// cap; it prints RSS when the connection stood, the peak, and how fast RSS
// grew. Keep the cap well below the machine's free memory.
//
// Run a Release build: build/release/bench/bench_ping_flood ws|wss [payload bytes] [seconds] [cap MiB]
//   (defaults: 125 bytes, 30 s, 2048 MiB)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "mux/frame.hpp"
#include "mux/mux.hpp"
#include "net/dial.hpp"
#include "rt/runtime.hpp"
#include "support/relay.hpp"
#include "support/tls_ca.hpp"

using namespace std::chrono_literals;
namespace asio = nebu::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kToken = "pingfloodpingflood0123456789";

double rss_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The relay's process: serves until its parent closes `control`.
[[noreturn]] void relay_process(const nebu::testing::TestCa* ca, int payload, int port_out, int control) {
  nebu::rt::Runtime rt(2, 1);
  nebu::testing::TestRelay::Options options;
  if (ca) options.tls = ca->server_context();
  options.ping_flood_bytes = payload;
  nebu::testing::TestRelay relay(rt.executor(), options);
  const std::uint16_t port = relay.port();
  if (::write(port_out, &port, sizeof port) != sizeof port) _exit(1);
  while (relay.customer_count(kToken) == 0) std::this_thread::sleep_for(1ms);
  for (int i = 0; i < 2; ++i) relay.send_binary_to_customer(kToken, nebu::mux::Frame::ping().encode());
  char c;
  while (::read(control, &c, 1) > 0) {
  }
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (std::strcmp(argv[1], "ws") != 0 && std::strcmp(argv[1], "wss") != 0)) {
    std::fprintf(stderr, "usage: %s ws|wss [payload bytes] [seconds] [cap MiB]\n", argv[0]);
    return 2;
  }
  const bool tls = std::strcmp(argv[1], "wss") == 0;
  const int payload = argc > 2 ? std::atoi(argv[2]) : 125;
  const double seconds = argc > 3 ? std::atof(argv[3]) : 30;
  const double cap = argc > 4 ? std::atof(argv[4]) : 2048;

  std::unique_ptr<nebu::testing::TestCa> ca;
  if (tls) ca = std::make_unique<nebu::testing::TestCa>();
  int port_pipe[2], control_pipe[2];
  if (::pipe(port_pipe) != 0 || ::pipe(control_pipe) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(port_pipe[0]);
    ::close(control_pipe[1]);
    relay_process(ca.get(), payload, port_pipe[1], control_pipe[0]);
  }
  ::close(port_pipe[1]);
  ::close(control_pipe[0]);
  std::uint16_t port = 0;
  if (::read(port_pipe[0], &port, sizeof port) != sizeof port) return 1;

  const std::string url =
      std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port) + "/bridge?token=" + kToken;
  std::optional<std::filesystem::path> extra_ca;
  if (ca) extra_ca = ca->ca_file();

  nebu::rt::Runtime rt(2);  // the application's runtime
  std::atomic<bool> connected{false}, ended{false};
  std::string result = "(still running)";
  auto run = [&]() -> asio::awaitable<void> {
    auto dialed = co_await nebu::net::connect_relay(url, extra_ca, nebu::net::DialTimeouts::from_env());
    if (!dialed) {
      result = "dial failed: " + dialed.error().to_string();
      ended = true;
      co_return;
    }
    nebu::mux::MuxConfig config;  // the application's settings
    config.role = nebu::mux::MuxRole::dialer;
    config.dial_addr = "127.0.0.1:5037";
    connected = true;
    auto r = co_await nebu::mux::run_mux(dialed.value(), config, std::make_shared<nebu::mux::TunnelStats>());
    result = r ? "ended normally" : "ended: " + r.error();
    ended = true;
  };
  auto done = asio::co_spawn(rt.make_strand(), run(), asio::use_future);

  while (!connected && !ended) std::this_thread::sleep_for(1ms);
  const auto start = Clock::now();
  const double idle = rss_mib();
  double peak = idle;
  double peak_at = 0;
  bool capped = false;
  for (;;) {
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    const double r = rss_mib();
    if (r > peak) {
      peak = r;
      peak_at = t;
    }
    if (ended || t >= seconds) break;
    if (r >= cap) {
      capped = true;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  const double t = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%s, %d-byte pings: RSS %.1f MiB when connected, peak %.1f MiB at %.1f s (+%.1f MiB), %.1f MiB/s%s\n",
              tls ? "wss" : "ws", payload, idle, peak, peak_at, peak - idle, peak_at > 0 ? (peak - idle) / peak_at : 0.0,
              capped ? " [stopped at the RSS cap]" : "");
  std::printf("after %.1f s: %s\n", t, ended ? result.c_str() : "(stopped; the tunnel was still running)");
  std::fflush(stdout);
  ::close(control_pipe[1]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Without waiting for a tunnel that may still be running.
  _exit(ended ? 0 : 3);
  (void)done;
}
