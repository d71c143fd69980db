// Throughput, CPU cost and latency of the tunnel on loopback.
//
// A client writes into the acceptor's local listener (the technician's end),
// the frames cross the test relay, and the dialer (the customer's end)
// delivers them to a local sink; over ws:// and over wss:// (the test relay
// with a throw-away CA). In the same run, round by round, the same traffic
// also goes over a direct loopback TCP connection, through one socat relaying
// TCP to TCP, through three chained socats (the tunnel's layout: three
// relaying processes, four TCP connections) and, when openssh-server is
// installed, through an `ssh -L` forward to a loopback sshd of our own
// (bench/sshd_loopback.sh, aes128-gcm). Each round prints the rates and the
// ratios of that round; the summary gives the medians, the CPU seconds that
// the relaying parties spent per 10^9 bytes moved, and how eight streams
// scale against one. Then the median time from a local connect on the
// acceptor side to the first byte echoed back through the tunnel, and the
// peak RSS while one stream's local reader is stalled, until the dialer gives
// that stream up.
//
// CPU: the tunnel's three parties each run on a runtime of their own, and
// their threads' CPU clocks are read (the customer's side alone is shown as
// well); for socat and ssh the CPU of the processes started here and of their
// descendants. The clients and the sink are not counted anywhere.
//
// Run a Release build: build/release/bench/bench_tunnel [MiB per stream] [rounds]
//   ... MiB tunnel [ws|wss] [streams]: only the tunnel's rate, one stream unless
//   given (for profiling).
//   ... 0 slow [seconds]: local readers that take a little every 20 ms, at
//   several rates at once (a tunnel each, the application's settings), fed
//   as fast as the tunnel goes: whether each keeps its stream, and gets every
//   byte in order.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.hpp"
#include "mux/mux.hpp"
#include "net/dial.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "support/relay.hpp"
#include "support/tls_ca.hpp"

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

// A port that was free a moment ago (for the programs started here).
std::uint16_t free_port() {
  std::uint16_t p = 0;
  ::close(listen_loopback(p));
  return p;
}

bool wait_listening(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    int fd = connect_loopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// ------------------------------------------------------------ CPU clocks

double timespec_seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9; }

// The kernel's CPU clock of one thread of this process (what
// pthread_getcpuclockid gives, made from the thread id).
double thread_cpu_seconds(pid_t tid) {
  const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
  timespec t{};
  if (::clock_gettime(clock, &t) != 0) return 0;
  return timespec_seconds(t);
}

// The kernel's CPU clock of a whole process (all its threads); nullopt for
// one that has ended.
std::optional<double> process_cpu_seconds(pid_t pid) {
  const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(pid) << 3) | 2u);
  timespec t{};
  if (::clock_gettime(clock, &t) != 0) return std::nullopt;
  return timespec_seconds(t);
}

std::set<pid_t> own_threads() {
  std::set<pid_t> out;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') out.insert(static_cast<pid_t>(std::atoi(e->d_name)));
    ::closedir(d);
  }
  return out;
}

// The threads that `make` starts (it must start no others meanwhile), given
// the name `name` (for profilers).
template <class F>
auto with_new_threads(std::vector<pid_t>& threads, const char* name, F make) {
  const auto before = own_threads();
  auto made = make();
  for (pid_t t : own_threads()) {
    if (before.count(t)) continue;
    threads.push_back(t);
    std::ofstream("/proc/self/task/" + std::to_string(t) + "/comm") << name;
  }
  return made;
}

double threads_cpu_seconds(const std::vector<pid_t>& threads) {
  double s = 0;
  for (pid_t t : threads) s += thread_cpu_seconds(t);
  return s;
}

struct ProcStat {
  pid_t ppid = 0;
  double own = 0;              // the process's own CPU, in clock ticks' precision
  double waited_children = 0;  // CPU of children that ended and were waited for
};

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  // Fields after the name: state ppid pgrp session tty tpgid flags minflt
  // cminflt majflt cmajflt utime stime cutime cstime ...
  std::string state;
  long long ppid = 0, skip = 0, utime = 0, stime = 0, cutime = 0, cstime = 0;
  rest >> state >> ppid;
  for (int i = 0; i < 9; ++i) rest >> skip;
  rest >> utime >> stime >> cutime >> cstime;
  if (!rest) return std::nullopt;
  const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return ProcStat{static_cast<pid_t>(ppid), static_cast<double>(utime + stime) * tick,
                  static_cast<double>(cutime + cstime) * tick};
}

// CPU spent so far by the processes `roots` and everything they started.
double tree_cpu_seconds(const std::vector<pid_t>& roots) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::map<pid_t, ProcStat> stats;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      if (auto s = read_proc_stat(pid)) {
        stats[pid] = *s;
        children[s->ppid].push_back(pid);
      }
    }
    ::closedir(d);
  }
  double total = 0;
  std::vector<pid_t> todo(roots.begin(), roots.end());
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    auto it = stats.find(p);
    if (it == stats.end()) continue;
    // An ended process that is not yet waited for still shows its own times.
    total += process_cpu_seconds(p).value_or(it->second.own) + it->second.waited_children;
    for (pid_t c : children[p]) todo.push_back(c);
  }
  return total;
}

// ------------------------------------------------------------ programs

// A program started here, ended (SIGTERM, then waited for) with the object.
struct Child {
  pid_t pid = -1;
  Child() = default;
  explicit Child(std::vector<std::string> argv, bool quiet = false) {
    pid = ::fork();
    if (pid == 0) {
      if (quiet) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      _exit(127);
    }
  }
  Child(Child&& o) noexcept : pid(std::exchange(o.pid, -1)) {}
  Child& operator=(Child&& o) noexcept {
    std::swap(pid, o.pid);
    return *this;
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  bool running() const { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }
};

// socat relaying TCP to TCP with a 128 KiB buffer (its default is 8 KiB).
struct Socat {
  Child child;
  std::uint16_t port = 0;
  explicit Socat(std::uint16_t target) {
    const std::uint16_t p = free_port();
    child = Child({"socat", "-b", "131072", "TCP-LISTEN:" + std::to_string(p) + ",bind=127.0.0.1,reuseaddr,fork",
                   "TCP:127.0.0.1:" + std::to_string(target)});
    if (wait_listening(p, 2s)) port = p;
  }
};

// An `ssh -L` forward through a loopback sshd of our own; port 0 when
// openssh-server is missing or the forward did not come up.
struct SshForward {
  std::filesystem::path dir;
  Child sshd, ssh;
  std::uint16_t port = 0;
  explicit SshForward(std::uint16_t target) {
    const std::string script = std::string(NEBU_BENCH_DIR) + "/sshd_loopback.sh";
    if (::access("/usr/sbin/sshd", X_OK) != 0 || ::access(script.c_str(), R_OK) != 0) return;
    char templ[] = "/tmp/bench-sshd-XXXXXX";
    if (!::mkdtemp(templ)) return;
    dir = templ;
    const std::uint16_t sshd_port = free_port();
    sshd = Child({"bash", script, dir.string(), std::to_string(sshd_port)}, /*quiet=*/true);
    if (!wait_listening(sshd_port, 5s)) return;
    const std::uint16_t p = free_port();
    const char* user = std::getenv("USER");
    ssh = Child({"ssh", "-N", "-T", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
                 "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "ExitOnForwardFailure=yes", "-o",
                 "Ciphers=aes128-gcm@openssh.com", "-o", "Compression=no", "-i", (dir / "client_key").string(), "-p",
                 std::to_string(sshd_port), "-l", user ? user : "root", "-L",
                 "127.0.0.1:" + std::to_string(p) + ":127.0.0.1:" + std::to_string(target), "127.0.0.1"});
    if (wait_listening(p, 5s)) port = p;
  }
  ~SshForward() {
    ssh = Child();
    sshd = Child();
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
};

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
// do not share one scheduler, and the threads of each are known (CPU).
struct Tunnel {
  std::vector<pid_t> tech_threads, relay_threads, cust_threads;
  std::unique_ptr<nebu::rt::Runtime> tech_rt, relay_rt, cust_rt;
  std::unique_ptr<nebu::testing::TestRelay> relay;
  std::shared_ptr<asio::ip::tcp::acceptor> listener;
  std::shared_ptr<nebu::mux::TunnelStats> tech_stats = std::make_shared<nebu::mux::TunnelStats>();
  std::shared_ptr<nebu::mux::TunnelStats> cust_stats = std::make_shared<nebu::mux::TunnelStats>();
  nebu::rt::Task tech, cust;
  // Set when that side's run has ended with an error.
  std::shared_ptr<std::atomic<bool>> tech_ended = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> cust_ended = std::make_shared<std::atomic<bool>>(false);

  // `ca` given: wss:// with its server certificate, trusted by both ends.
  Tunnel(std::uint16_t dial_port, const nebu::testing::TestCa* ca = nullptr) {
    auto runtime = [] { return std::make_unique<nebu::rt::Runtime>(2, 1); };
    tech_rt = with_new_threads(tech_threads, "technician", runtime);
    relay_rt = with_new_threads(relay_threads, "relay", runtime);
    cust_rt = with_new_threads(cust_threads, "customer", runtime);
    nebu::testing::TestRelay::Options options;
    if (ca) options.tls = ca->server_context();
    relay = std::make_unique<nebu::testing::TestRelay>(relay_rt->executor(), options);
    listener = std::make_shared<asio::ip::tcp::acceptor>(
        tech_rt->executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string token = "benchbenchbench0123456789";
    std::optional<std::filesystem::path> extra_ca;
    if (ca) extra_ca = ca->ca_file();
    auto dial = [](std::string url, std::optional<std::filesystem::path> extra) -> asio::awaitable<nebu::ws::WsPtr> {
      auto r = co_await nebu::net::connect_relay(url, extra, nebu::net::DialTimeouts{});
      if (!r) {
        std::fprintf(stderr, "dial failed: %s\n", r.error().to_string().c_str());
        std::exit(1);
      }
      co_return r.value();
    };
    auto tws = asio::co_spawn(tech_rt->executor(), dial(relay->technician_url(token), extra_ca), asio::use_future).get();
    auto cws = asio::co_spawn(cust_rt->executor(), dial(relay->customer_url(token), extra_ca), asio::use_future).get();
    relay->wait_paired(token);

    nebu::mux::MuxConfig tc;
    tc.role = nebu::mux::MuxRole::acceptor;
    tc.listener = listener;
    nebu::mux::MuxConfig cc;
    cc.role = nebu::mux::MuxRole::dialer;
    cc.dial_addr = "127.0.0.1:" + std::to_string(dial_port);
    const auto started = Clock::now();
    // (No captures: the coroutine outlives this lambda.)
    auto run = [](nebu::ws::WsPtr ws, nebu::mux::MuxConfig c, std::shared_ptr<nebu::mux::TunnelStats> s,
                  std::shared_ptr<std::atomic<bool>> ended, Clock::time_point started) -> asio::awaitable<void> {
      const char* side = c.role == nebu::mux::MuxRole::acceptor ? "technician's" : "customer's";
      auto r = co_await nebu::mux::run_mux(std::move(ws), std::move(c), std::move(s));
      if (!r) {
        std::fprintf(stderr, "tunnel ended on the %s side after %.3f s: %s\n", side,
                     std::chrono::duration<double>(Clock::now() - started).count(), r.error().c_str());
        ended->store(true);
      }
    };
    tech = nebu::rt::spawn(tech_rt->make_strand(), run(tws, tc, tech_stats, tech_ended, started));
    cust = nebu::rt::spawn(cust_rt->make_strand(), run(cws, cc, cust_stats, cust_ended, started));
  }
  ~Tunnel() {
    tech = {};
    cust = {};
    listener.reset();
    relay.reset();
    cust_rt.reset();
    relay_rt.reset();
    tech_rt.reset();
  }
  std::uint16_t port() const { return listener->local_endpoint().port(); }
  // CPU seconds so far of the technician's side, the relay and the customer's side.
  std::vector<double> cpu_seconds() const {
    return {threads_cpu_seconds(tech_threads), threads_cpu_seconds(relay_threads), threads_cpu_seconds(cust_threads)};
  }
};

// One way from the clients to the sink.
struct Path {
  std::string name;
  std::uint16_t port = 0;
  // CPU seconds spent so far by each relaying party (none for direct; for a
  // tunnel: the technician's side, the relay, the customer's side).
  std::function<std::vector<double>()> cpu;
};

struct Sample {
  double rate = 0;                // bytes per second
  std::vector<double> cpu_per_gb;  // CPU seconds per 10^9 bytes, by party
  double total_cpu_per_gb() const {
    double t = 0;
    for (double c : cpu_per_gb) t += c;
    return t;
  }
};

// One warm-up transfer of half the size, then the timed one. Each timed
// transfer follows an untimed one on the same path: on this virtual machine,
// threads and CPUs that sat idle for a few hundred milliseconds (while the
// other paths were measured) run the next ~100 ms markedly slower, which
// would weigh on whichever path comes after a pause rather than on the path
// itself. The CPU counts both transfers, and is read once the connections of
// the last one have gone (socat's per-connection processes have then ended
// and been waited for). nullopt when a transfer lost a stream.
std::optional<Sample> measure(const Path& p, const LocalServer& sink, int streams, std::uint64_t bytes) {
  const auto c0 = p.cpu ? p.cpu() : std::vector<double>{};
  const std::uint64_t warm = std::max<std::uint64_t>(bytes / 2, 1);
  const bool warm_whole = push(p.port, sink, streams, warm).has_value();
  auto s = push(p.port, sink, streams, bytes);
  std::this_thread::sleep_for(100ms);
  const auto c1 = p.cpu ? p.cpu() : std::vector<double>{};
  if (!s || !warm_whole) return std::nullopt;
  const double gb = static_cast<double>(bytes + warm) * streams / 1e9;
  Sample out{static_cast<double>(bytes) * streams / *s, {}};
  for (std::size_t i = 0; i < c1.size(); ++i) out.cpu_per_gb.push_back((c1[i] - c0[i]) / gb);
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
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

// A local server with one connection that takes, every 20 ms, what `rate`
// bytes per second allow so far, and checks that byte i is pattern(i).
std::uint8_t pattern_byte(std::uint64_t i) { return static_cast<std::uint8_t>(i % 251); }

class PacedSink {
 public:
  explicit PacedSink(double rate) : rate_(rate) {
    fd_ = listen_loopback(port_);
    thread_ = std::thread([this] { run(); });
  }
  ~PacedSink() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::uint64_t received() const { return received_.load(); }
  std::uint64_t misplaced() const { return misplaced_.load(); }
  bool ended() const { return ended_.load(); }
  // The longest time between two ticks that took bytes or found none waiting.
  double longest_pause_ms() const { return longest_pause_us_.load() / 1e3; }

 private:
  void run() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    ::fcntl(c, F_SETFL, O_NONBLOCK);
    std::vector<std::uint8_t> buf(65536);
    const auto start = Clock::now();
    auto next = start;
    auto last_tick = start;
    std::uint64_t got = 0;
    while (!stop_) {
      next += 20ms;
      std::this_thread::sleep_until(next);
      const auto now = Clock::now();
      const auto pause = std::chrono::duration_cast<std::chrono::microseconds>(now - last_tick).count();
      if (pause > longest_pause_us_) longest_pause_us_ = pause;
      last_tick = now;
      const auto allowed = static_cast<std::uint64_t>(std::chrono::duration<double>(now - start).count() * rate_);
      while (got < allowed) {
        auto n = ::read(c, buf.data(), std::min<std::uint64_t>(buf.size(), allowed - got));
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
          ended_ = true;
          break;
        }
        std::uint64_t wrong = 0;
        for (ssize_t i = 0; i < n; ++i) wrong += buf[static_cast<std::size_t>(i)] != pattern_byte(got + i);
        got += static_cast<std::uint64_t>(n);
        misplaced_ += wrong;
        received_ = got;
      }
      if (ended_) break;
    }
    ::close(c);
  }
  double rate_;
  int fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false}, ended_{false};
  std::atomic<std::uint64_t> received_{0}, misplaced_{0};
  std::atomic<long long> longest_pause_us_{0};
  std::thread thread_;
};

// Slow local readers on the customer's side, each through a tunnel of its
// own with the application's settings (stall bound 5 s), all at once for
// `seconds`. A client pushes a counted pattern into each as fast as the
// tunnel takes it.
void slow_readers(double seconds) {
  const std::vector<double> rates_kb = {50, 98, 192, 286, 380};
  struct One {
    std::unique_ptr<PacedSink> sink;
    std::unique_ptr<Tunnel> tunnel;
    std::thread client;
    std::atomic<std::uint64_t> pushed{0};
    std::optional<double> closed_at;  // seconds after the start, when the stream was given up
  };
  std::vector<std::unique_ptr<One>> all;
  std::atomic<bool> stop{false};
  for (double kb : rates_kb) {
    auto o = std::make_unique<One>();
    o->sink = std::make_unique<PacedSink>(kb * 1e3);
    o->tunnel = std::make_unique<Tunnel>(o->sink->port());
    all.push_back(std::move(o));
  }
  const auto start = Clock::now();
  for (auto& o : all) {
    One* one = o.get();
    const std::uint16_t port = one->tunnel->port();
    one->client = std::thread([one, port, &stop] {
      int fd = connect_loopback(port);
      if (fd < 0) return;
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      std::vector<std::uint8_t> chunk(256 * 1024);
      std::uint64_t at = 0;
      while (!stop.load()) {
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = pattern_byte(at + i);
        std::size_t off = 0;
        while (off < chunk.size() && !stop.load()) {
          auto n = ::write(fd, chunk.data() + off, chunk.size() - off);
          if (n > 0) off += static_cast<std::size_t>(n);
          else if (n < 0 && errno == EAGAIN) std::this_thread::sleep_for(1ms);
          else break;
        }
        at += off;
        one->pushed = at;
        if (off < chunk.size()) break;
      }
      ::close(fd);
    });
  }
  while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
    std::this_thread::sleep_for(1ms);
    for (auto& o : all)
      if (!o->closed_at && o->tunnel->cust_stats->queue_full_closes.load() > 0)
        o->closed_at = std::chrono::duration<double>(Clock::now() - start).count();
  }
  std::printf("slow local readers on the customer's side, %.0f s, stall bound 5 s (a tunnel each, all at once)\n",
              seconds);
  std::printf("%10s %10s %12s %12s %10s %10s %16s  %s\n", "KB/s", "outcome", "closed at s", "received MB", "in order",
              "closes", "longest pause ms", "tunnel runs (technician, customer)");
  // (received: what the local reader took, the bytes that reached it after
  // a close included)
  for (std::size_t i = 0; i < all.size(); ++i) {
    auto& o = *all[i];
    std::printf("%10.0f %10s %12s %12.2f %10s %10llu %16.1f  %s, %s\n", rates_kb[i], o.closed_at ? "closed" : "kept",
                o.closed_at ? fmt::format("{:.3f}", *o.closed_at).c_str() : "-", o.sink->received() / 1e6,
                o.sink->misplaced() == 0 ? "yes" : "NO",
                static_cast<unsigned long long>(o.tunnel->cust_stats->queue_full_closes.load()),
                o.sink->longest_pause_ms(), o.tunnel->tech_ended->load() ? "ended" : "running",
                o.tunnel->cust_ended->load() ? "ended" : "running");
  }
  stop = true;
  for (auto& o : all) o->client.join();
}

// Median and p90 of the time from a local connect on the acceptor side to
// the first byte echoed back through a tunnel to an echo server.
void echo_latency(const char* what, const nebu::testing::TestCa* ca) {
  LocalServer echo(LocalServer::Mode::Echo);
  Tunnel t(echo.port(), ca);
  std::vector<double> us;
  for (int i = 0; i < 300; ++i) {
    auto t0 = Clock::now();
    int fd = connect_loopback(t.port());
    char c = 'p';
    if (fd < 0 || ::write(fd, &c, 1) != 1 || ::read(fd, &c, 1) != 1) {
      std::fprintf(stderr, "echo failed\n");
      std::exit(1);
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    ::close(fd);
  }
  std::sort(us.begin(), us.end());
  std::printf("connect to first echoed byte through the tunnel over %s: median %.0f us, p90 %.0f us\n", what,
              us[us.size() / 2], us[us.size() * 9 / 10]);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (std::getenv(nebu::logging::kFilterEnvVar))
    nebu::logging::set_default_subscriber(std::make_shared<StderrLog>(), nebu::logging::Filter::from_env());
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const std::uint64_t bytes = mib << 20;
  nebu::testing::TestCa ca;

  if (argc > 2 && std::string(argv[2]) == "tunnel") {
    const bool tls = argc > 3 && std::string(argv[3]) == "wss";
    const int streams = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
    LocalServer sink(LocalServer::Mode::Sink);
    Tunnel tunnel(sink.port(), tls ? &ca : nullptr);
    Path p{tls ? "wss" : "ws", tunnel.port(), [&] { return tunnel.cpu_seconds(); }};
    for (int i = 0; i < 5; ++i) {
      auto s = measure(p, sink, streams, bytes / static_cast<std::uint64_t>(streams));
      if (!s) {
        std::printf("tunnel over %s, %d stream(s): lost a stream\n", p.name.c_str(), streams);
        continue;
      }
      std::printf("tunnel over %s, %d stream(s): %.3f GB/s, CPU %.2f s per 1e9 bytes (technician %.2f, relay %.2f, "
                  "customer %.2f)\n",
                  p.name.c_str(), streams, s->rate / 1e9, s->total_cpu_per_gb(), s->cpu_per_gb[0], s->cpu_per_gb[1],
                  s->cpu_per_gb[2]);
    }
    std::_Exit(0);
  }
  if (argc > 2 && std::string(argv[2]) == "slow") {
    slow_readers(argc > 3 ? std::atof(argv[3]) : 30);
    std::_Exit(0);
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

  LocalServer sink(LocalServer::Mode::Sink);
  Tunnel ws_tunnel(sink.port());
  Tunnel wss_tunnel(sink.port(), &ca);
  Socat socat(sink.port());
  // The chain: client -> first -> second -> third -> sink.
  Socat third(sink.port());
  Socat second(third.port);
  Socat first(second.port);
  SshForward ssh(sink.port());

  std::vector<Path> paths;
  using Parts = std::vector<double>;
  paths.push_back({"direct", sink.port(), nullptr});
  if (socat.port) paths.push_back({"socat", socat.port, [&] { return Parts{tree_cpu_seconds({socat.child.pid})}; }});
  if (third.port && second.port && first.port)
    paths.push_back({"socat x3", first.port, [&] {
                       return Parts{tree_cpu_seconds({first.child.pid}), tree_cpu_seconds({second.child.pid}),
                                    tree_cpu_seconds({third.child.pid})};
                     }});
  if (ssh.port)
    paths.push_back({"ssh -L", ssh.port, [&] { return Parts{tree_cpu_seconds({ssh.ssh.pid}), tree_cpu_seconds({ssh.sshd.pid})}; }});
  else
    std::printf("no ssh -L column: openssh-server is not installed (or the forward did not come up)\n");
  paths.push_back({"ws", ws_tunnel.port(), [&] { return ws_tunnel.cpu_seconds(); }});
  paths.push_back({"wss", wss_tunnel.port(), [&] { return wss_tunnel.cpu_seconds(); }});
  auto index_of = [&](const std::string& name) -> int {
    for (std::size_t i = 0; i < paths.size(); ++i)
      if (paths[i].name == name) return static_cast<int>(i);
    return -1;
  };
  const int i_direct = index_of("direct"), i_socat = index_of("socat"), i_chain = index_of("socat x3"),
            i_ssh = index_of("ssh -L"), i_ws = index_of("ws"), i_wss = index_of("wss");
  struct Ratio {
    const char* name;
    int num, den;
  };
  std::vector<Ratio> ratios = {{"ws/direct", i_ws, i_direct}, {"ws/socat", i_ws, i_socat},
                               {"ws/socat3", i_ws, i_chain}, {"wss/ssh", i_wss, i_ssh}, {"wss/ws", i_wss, i_ws}};
  ratios.erase(std::remove_if(ratios.begin(), ratios.end(), [](const Ratio& r) { return r.num < 0 || r.den < 0; }),
               ratios.end());

  std::printf("loopback throughput in GB/s (1e9 bytes/s), %llu MiB per stream with 1 stream, a quarter of it each "
              "with 8; %d rounds, the paths in turn within each round\n",
              static_cast<unsigned long long>(mib), rounds);
  // Per stream count and path: the samples of every round.
  std::map<int, std::vector<std::vector<Sample>>> samples;
  std::map<int, std::vector<int>> lost;
  for (int streams : {1, 8}) {
    const std::uint64_t per = streams == 1 ? bytes : bytes / 4;
    auto& s = samples[streams];
    s.assign(paths.size(), {});
    lost[streams].assign(paths.size(), 0);
    std::vector<std::vector<double>> ratio_values(ratios.size());
    std::printf("\n%d stream%s\n%-7s", streams, streams == 1 ? "" : "s", "round");
    for (const auto& p : paths) std::printf(" %9s", p.name.c_str());
    for (const auto& r : ratios) std::printf(" %10s", r.name);
    std::printf("\n");
    for (int round = 0; round < rounds; ++round) {
      std::vector<std::optional<Sample>> got(paths.size());
      for (std::size_t i = 0; i < paths.size(); ++i) {
        got[i] = measure(paths[i], sink, streams, per);
        if (got[i]) s[i].push_back(*got[i]);
        else ++lost[streams][i];
      }
      std::printf("%-7d", round + 1);
      for (const auto& g : got) {
        if (g) std::printf(" %9.3f", g->rate / 1e9);
        else std::printf(" %9s", "lost");
      }
      for (std::size_t k = 0; k < ratios.size(); ++k) {
        const auto& a = got[static_cast<std::size_t>(ratios[k].num)];
        const auto& b = got[static_cast<std::size_t>(ratios[k].den)];
        if (a && b) {
          ratio_values[k].push_back(a->rate / b->rate);
          std::printf(" %10.3f", a->rate / b->rate);
        } else {
          std::printf(" %10s", "-");
        }
      }
      std::printf("\n");
    }
    std::printf("%-7s", "median");
    for (const auto& v : s) {
      std::vector<double> r;
      for (const auto& x : v) r.push_back(x.rate);
      std::printf(" %9.3f", median(r) / 1e9);
    }
    for (const auto& v : ratio_values) std::printf(" %10.3f", median(v));
    std::printf("\n");
  }

  std::printf("\nper path, medians: CPU seconds of the relaying parties per 1e9 bytes (1 stream, 8 streams; the\n"
              "parties: socat x3 first/second/third, ssh -L client/server, tunnels technician/relay/customer),\n"
              "8 streams / 1 stream, transfers that lost a stream\n");
  std::printf("%-10s %9s %9s %6s %6s   %-20s %-20s\n", "path", "cpu 1", "cpu 8", "8/1", "lost", "parties 1",
              "parties 8");
  auto med = [&](int streams, std::size_t i, const std::function<double(const Sample&)>& field) {
    std::vector<double> v;
    for (const auto& x : samples[streams][i]) v.push_back(field(x));
    return median(v);
  };
  auto rate = [](const Sample& x) { return x.rate; };
  auto total = [](const Sample& x) { return x.total_cpu_per_gb(); };
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const double scale = med(1, i, rate) > 0 ? med(8, i, rate) / med(1, i, rate) : 0;
    std::printf("%-10s", paths[i].name.c_str());
    if (paths[i].cpu)
      std::printf(" %9.2f %9.2f", med(1, i, total), med(8, i, total));
    else
      std::printf(" %9s %9s", "-", "-");
    std::printf(" %6.2f %6d  ", scale, lost[1][i] + lost[8][i]);
    for (int streams : {1, 8}) {
      std::string parts;
      const std::size_t n = samples[streams][i].empty() ? 0 : samples[streams][i][0].cpu_per_gb.size();
      for (std::size_t k = 0; n > 1 && k < n; ++k)
        parts += fmt::format("{}{:.2f}", k ? "/" : "", med(streams, i, [k](const Sample& x) { return x.cpu_per_gb[k]; }));
      std::printf(" %-20s", parts.c_str());
    }
    std::printf("\n");
  }
  std::printf("lost: transfers that lost a stream (a tunnel's dialer closes a stream whose local writer took\n"
              "nothing for the stall bound while its queue of 128 payloads was full)\n");
  std::printf("tunnel counters (ws): bytes_up %llu, bytes_down %llu (technician side up = customer side down)\n",
              static_cast<unsigned long long>(ws_tunnel.tech_stats->bytes_up.load()),
              static_cast<unsigned long long>(ws_tunnel.cust_stats->bytes_down.load()));
  std::printf("\n");

  echo_latency("ws", nullptr);
  echo_latency("wss", &ca);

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
