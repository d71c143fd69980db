// Throughput and latency of the tunnel on loopback.
//
// A client writes into the acceptor's local listener (the technician's end),
// the frames cross the test relay, and the dialer (the customer's end)
// delivers them to a local sink. The same traffic is also sent over a direct
// loopback TCP connection and through socat relaying TCP to TCP, in the same
// run, and the ratios are printed. Then the median time from a local connect
// on the acceptor side to the first byte echoed back through the tunnel, and
// the peak RSS while one stream's local reader is stalled, until the dialer
// gives that stream up.
//
// Run a Release build: build/release/bench/bench_tunnel [MiB per stream]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.hpp"
#include "mux/mux.hpp"
#include "net/dial.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "support/relay.hpp"

using namespace std::chrono_literals;
namespace asio = nebu::asio;
using Clock = std::chrono::steady_clock;

namespace {

int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Accepts connections and either discards what they send (counting it) or
// echoes it back, each on a thread of its own.
class LocalServer {
 public:
  enum class Mode { Sink, Echo, Stall };
  explicit LocalServer(Mode mode) : mode_(mode) {
    fd_ = listen_loopback(port_);
    thread_ = std::thread([this] { run(); });
  }
  ~LocalServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    // A tunnel that is gone leaves its local connections to us idle: end them.
    {
      std::lock_guard lk(m_);
      for (int c : fds_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : conns_) t.join();
    for (int c : fds_) ::close(c);
  }
  std::uint16_t port() const { return port_; }
  std::uint64_t received() const { return received_.load(); }

 private:
  void run() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      {
        std::lock_guard lk(m_);
        fds_.push_back(c);
      }
      conns_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::vector<char> buf(256 * 1024);
    if (mode_ == Mode::Stall) {
      while (!stop_) std::this_thread::sleep_for(10ms);
      return;
    }
    for (;;) {
      auto n = ::read(c, buf.data(), buf.size());
      if (n <= 0) break;
      received_ += static_cast<std::uint64_t>(n);
      if (mode_ == Mode::Echo) {
        if (::write(c, buf.data(), static_cast<std::size_t>(n)) != n) break;
      }
    }
    ::shutdown(c, SHUT_WR);
  }
  Mode mode_;
  std::mutex m_;
  std::vector<int> fds_;  // accepted connections, closed when the server goes
  int fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> received_{0};
  std::thread thread_;
  std::vector<std::thread> conns_;
};

// Sends `bytes` on each of `streams` connections to `port` at once; returns
// the seconds until the sink has counted all of it. Each connection first
// carries one byte end to end, so that the time covers the transfer and not
// the set-up of the connections (through the tunnel: the local connect on the
// far side). nullopt when the transfer stopped making progress: a stream was
// lost (through the tunnel: closed because its local writer stalled).
std::optional<double> push(std::uint16_t port, const LocalServer& sink, int streams, std::uint64_t bytes) {
  const std::uint64_t start_count = sink.received();
  std::vector<char> chunk(256 * 1024, 'x');
  std::atomic<bool> go{false};
  std::atomic<bool> done{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < streams; ++i) {
    clients.emplace_back([&] {
      int fd = connect_loopback(port);
      if (fd < 0) return;
      char one = 'o';
      if (::write(fd, &one, 1) != 1) return;
      while (!go.load()) std::this_thread::sleep_for(50us);
      std::uint64_t left = bytes;
      while (left > 0) {
        auto n = ::write(fd, chunk.data(), std::min<std::uint64_t>(left, chunk.size()));
        if (n <= 0) break;
        left -= static_cast<std::uint64_t>(n);
      }
      // Keep the connection until everything arrived, then close.
      while (!done.load()) std::this_thread::sleep_for(100us);
      ::close(fd);
    });
  }
  auto wait_for = [&](std::uint64_t target) {
    std::uint64_t seen = sink.received();
    auto last_progress = Clock::now();
    while (sink.received() - start_count < target) {
      std::this_thread::sleep_for(100us);
      if (sink.received() != seen) {
        seen = sink.received();
        last_progress = Clock::now();
      } else if (Clock::now() - last_progress > 2s) {
        return false;
      }
    }
    return true;
  };
  std::optional<double> seconds;
  if (wait_for(static_cast<std::uint64_t>(streams))) {
    auto t0 = Clock::now();
    go = true;
    if (wait_for(static_cast<std::uint64_t>(streams) + bytes * streams))
      seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  go = true;
  done = true;
  for (auto& t : clients) t.join();
  return seconds;
}

// The three parties of a real tunnel run in three processes: the technician's
// program (acceptor), the relay, and the customer's program (dialer). Here each
// gets a runtime of its own with the customer app's two workers, so that they
// do not share one scheduler.
struct Tunnel {
  nebu::rt::Runtime tech_rt{2, 1};
  nebu::rt::Runtime relay_rt{2, 1};
  nebu::rt::Runtime cust_rt{2, 1};
  nebu::testing::TestRelay relay;
  std::shared_ptr<asio::ip::tcp::acceptor> listener;
  std::shared_ptr<nebu::mux::TunnelStats> tech_stats = std::make_shared<nebu::mux::TunnelStats>();
  std::shared_ptr<nebu::mux::TunnelStats> cust_stats = std::make_shared<nebu::mux::TunnelStats>();
  nebu::rt::Task tech, cust;

  explicit Tunnel(std::uint16_t dial_port) : relay(relay_rt.executor()) {
    listener = std::make_shared<asio::ip::tcp::acceptor>(
        tech_rt.executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string token = "benchbenchbench0123456789";
    auto dial = [](std::string url) -> asio::awaitable<nebu::ws::WsPtr> {
      auto r = co_await nebu::net::connect_relay(url, std::nullopt, nebu::net::DialTimeouts{});
      if (!r) {
        std::fprintf(stderr, "dial failed: %s\n", r.error().to_string().c_str());
        std::exit(1);
      }
      co_return r.value();
    };
    auto tws = asio::co_spawn(tech_rt.executor(), dial(relay.technician_url(token)), asio::use_future).get();
    auto cws = asio::co_spawn(cust_rt.executor(), dial(relay.customer_url(token)), asio::use_future).get();
    relay.wait_paired(token);

    nebu::mux::MuxConfig tc;
    tc.role = nebu::mux::MuxRole::acceptor;
    tc.listener = listener;
    nebu::mux::MuxConfig cc;
    cc.role = nebu::mux::MuxRole::dialer;
    cc.dial_addr = "127.0.0.1:" + std::to_string(dial_port);
    auto run = [](nebu::ws::WsPtr ws, nebu::mux::MuxConfig c,
                  std::shared_ptr<nebu::mux::TunnelStats> s) -> asio::awaitable<void> {
      auto r = co_await nebu::mux::run_mux(std::move(ws), std::move(c), std::move(s));
      if (!r) std::fprintf(stderr, "tunnel ended: %s\n", r.error().c_str());
    };
    tech = nebu::rt::spawn(tech_rt.make_strand(), run(tws, tc, tech_stats));
    cust = nebu::rt::spawn(cust_rt.make_strand(), run(cws, cc, cust_stats));
  }
  std::uint16_t port() const { return listener->local_endpoint().port(); }
};

struct Socat {
  pid_t pid = -1;
  std::uint16_t port = 0;
  Socat(std::uint16_t target) {
    std::uint16_t p;
    int probe = listen_loopback(p);
    ::close(probe);
    port = p;
    pid = ::fork();
    if (pid == 0) {
      std::string l = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork";
      std::string r = "TCP:127.0.0.1:" + std::to_string(target);
      ::execlp("socat", "socat", l.c_str(), r.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      int fd = connect_loopback(port);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    port = 0;
  }
  ~Socat() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// The best rate of `reps` transfers that arrived whole; `lost` counts the
// transfers that lost a stream. Each timed transfer follows an untimed one of
// half its size on the same path: on this virtual machine, threads and CPUs
// that sat idle for a few hundred milliseconds (while the other paths were
// measured) run the next ~100 ms markedly slower, which would weigh on
// whichever path comes after a pause rather than on the path itself. (The
// tunnel alone, five transfers back to back, measured 1.9-2.2 GB/s; after
// each 300 ms pause 1.6-1.8, with lost streams.)
double best_rate(int reps, std::uint16_t port, const LocalServer& sink, int streams, std::uint64_t bytes,
                 int* lost = nullptr) {
  double best = 0;
  for (int i = 0; i < reps; ++i) {
    (void)push(port, sink, streams, std::max<std::uint64_t>(bytes / 2, 1));
    auto s = push(port, sink, streams, bytes);
    if (!s) {
      if (lost) ++*lost;
      continue;
    }
    best = std::max(best, static_cast<double>(bytes) * streams / *s);
  }
  return best;
}

// NEBU_BRIDGE_LOG set: the tunnel's log events go to standard error.
struct StderrLog : nebu::logging::Subscriber {
  std::mutex m;
  void on_event(const nebu::logging::Event& e) override {
    std::string line = fmt::format("{} {} {}", static_cast<int>(e.level), e.target, e.message);
    for (const auto& f : e.fields) line += fmt::format(" {}={}", f.name, nebu::logging::debug_form(f.value));
    std::lock_guard lk(m);
    std::fprintf(stderr, "%s\n", line.c_str());
  }
};

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (std::getenv(nebu::logging::kFilterEnvVar))
    nebu::logging::set_default_subscriber(std::make_shared<StderrLog>(), nebu::logging::Filter::from_env());
  std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const std::uint64_t bytes = mib << 20;
  const int reps = 5;
  // "tunnel" as the second argument: only the tunnel's one-stream rate (for profiling).
  if (argc > 2 && std::string(argv[2]) == "tunnel") {
    LocalServer sink(LocalServer::Mode::Sink);
    Tunnel tunnel(sink.port());
    int lost = 0;
    double rate = best_rate(reps, tunnel.port(), sink, 1, bytes, &lost);
    std::printf("tunnel, 1 stream: %.3f GB/s (transfers that lost a stream: %d of %d)\n", rate / 1e9, lost, reps);
    std::_Exit(0);
  }

  LocalServer sink(LocalServer::Mode::Sink);
  Tunnel tunnel(sink.port());
  Socat socat(sink.port());

  std::printf("loopback throughput, %llu MiB per stream, best of %d (GB/s = 1e9 bytes/s)\n",
              static_cast<unsigned long long>(mib), reps);
  std::printf("%-8s %12s %12s %12s %14s %14s %6s\n", "streams", "direct", "socat", "tunnel", "tunnel/direct",
              "tunnel/socat", "lost");
  for (int streams : {1, 8}) {
    std::uint64_t per = streams == 1 ? bytes : bytes / 4;
    // The three are measured in turn within each round, so that a change in
    // the machine's speed during the run (it shares its host) weighs on all
    // three alike.
    double direct = 0, via_socat = 0, via_tunnel = 0;
    int lost = 0;
    for (int round = 0; round < reps; ++round) {
      direct = std::max(direct, best_rate(1, sink.port(), sink, streams, per));
      if (socat.port) via_socat = std::max(via_socat, best_rate(1, socat.port, sink, streams, per));
      via_tunnel = std::max(via_tunnel, best_rate(1, tunnel.port(), sink, streams, per, &lost));
    }
    std::printf("%-8d %12.3f %12.3f %12.3f %14.3f %14.3f %6d\n", streams, direct / 1e9, via_socat / 1e9,
                via_tunnel / 1e9, via_tunnel / direct, via_socat > 0 ? via_tunnel / via_socat : 0.0, lost);
  }
  std::printf("lost: tunnel transfers of %d that lost a stream (closed by the dialer because its local\n"
              "writer took nothing for the stall bound while its queue of 128 payloads was full)\n", reps);
  std::printf("tunnel counters: bytes_up %llu, bytes_down %llu (technician side up = customer side down)\n",
              static_cast<unsigned long long>(tunnel.tech_stats->bytes_up.load()),
              static_cast<unsigned long long>(tunnel.cust_stats->bytes_down.load()));

  // Latency: connect on the acceptor side, send one byte, wait for its echo.
  {
    LocalServer echo(LocalServer::Mode::Echo);
    Tunnel t2(echo.port());
    std::vector<double> us;
    for (int i = 0; i < 300; ++i) {
      auto t0 = Clock::now();
      int fd = connect_loopback(t2.port());
      char c = 'p';
      if (fd < 0 || ::write(fd, &c, 1) != 1 || ::read(fd, &c, 1) != 1) {
        std::fprintf(stderr, "echo failed\n");
        return 1;
      }
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      ::close(fd);
    }
    std::sort(us.begin(), us.end());
    std::printf("connect to first echoed byte through the tunnel: median %.0f us, p90 %.0f us\n", us[us.size() / 2],
                us[us.size() * 9 / 10]);
  }

  // Memory with one stalled local reader: the dialer's local server never
  // reads, so that stream's queue fills, the dialer's loop waits for room
  // (pushing back on the sender), and after the stall bound it closes the
  // stream.
  {
    LocalServer stall(LocalServer::Mode::Stall);
    Tunnel t3(stall.port());
    long before = peak_rss_kib();
    int fd = connect_loopback(t3.port());
    std::vector<char> chunk(256 * 1024, 's');
    std::uint64_t sent = 0;
    const auto t0 = Clock::now();
    auto deadline = t0 + 15s;
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    while (Clock::now() < deadline && t3.cust_stats->queue_full_closes.load() == 0) {
      auto n = ::write(fd, chunk.data(), chunk.size());
      if (n > 0) sent += static_cast<std::uint64_t>(n);
      else std::this_thread::sleep_for(1ms);
    }
    const double closed_after = std::chrono::duration<double>(Clock::now() - t0).count();
    ::close(fd);
    std::printf("stalled reader: pushed %llu MiB, peak RSS %ld MiB (before %ld MiB), queue_full_closes %llu after %.1f s\n",
                static_cast<unsigned long long>(sent >> 20), peak_rss_kib() / 1024, before / 1024,
                static_cast<unsigned long long>(t3.cust_stats->queue_full_closes.load()), closed_after);
  }
  return 0;
}
