#pragma once
// Loopback peers for the dial tests: a listener whose accept queue is full
// (connects to it never complete), a port with nothing listening, a server
// that accepts and stays silent, and resolvers that answer as told.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "net/resolver.hpp"
#include "rt/asio.hpp"

namespace nebu::testing {

using tcp = asio::ip::tcp;

inline tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// A loopback port where nothing listens (bound once, then released).
inline std::uint16_t closed_port() {
  asio::io_context io;
  tcp::acceptor a(io, loopback(0));
  return a.local_endpoint().port();
}

// A listener with a backlog of 1 whose accept queue is filled with
// connections nobody accepts: the kernel drops further SYNs, so a connect to
// it stays pending until the client gives up.
class Blackhole {
 public:
  Blackhole() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 1) != 0)
      throw std::runtime_error("blackhole listener");
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Fill the queue: connect until one does not complete within 200 ms.
    for (int i = 0; i < 16; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM, 0);
      ::fcntl(c, F_SETFL, O_NONBLOCK);
      ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 200) == 1) {
        fillers_.push_back(c);
        continue;
      }
      ::close(c);
      return;
    }
    throw std::runtime_error("could not fill the accept queue");
  }
  ~Blackhole() {
    for (int c : fillers_) ::close(c);
    for (int c : accepted_) ::close(c);
    ::close(fd_);
  }
  Blackhole(const Blackhole&) = delete;
  Blackhole& operator=(const Blackhole&) = delete;

  tcp::endpoint endpoint() const { return loopback(port_); }
  std::uint16_t port() const { return port_; }

  // Accepts the queued fillers so that the queue has room again.
  void drain() {
    for (std::size_t i = 0; i < fillers_.size(); ++i) {
      int a = ::accept(fd_, nullptr, nullptr);
      if (a >= 0) accepted_.push_back(a);
    }
  }
  // Waits up to `limit` for one more connection; its descriptor or -1.
  int accept_within(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return -1;
    int a = ::accept(fd_, nullptr, nullptr);
    if (a >= 0) accepted_.push_back(a);
    return a;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
  std::vector<int> accepted_;
};

// Blocks until the peer closes `fd` (true) or `limit` passes (false).
inline bool peer_closes_within(int fd, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[256];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;  // EOF or reset
  }
}

// A listener that accepts connections and never sends a byte; it keeps the
// accepted descriptors so that a test can watch them being closed.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("silent listener");
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~SilentServer() {
    for (int c : accepted_) ::close(c);
    ::close(fd_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::uint16_t port() const { return port_; }
  tcp::endpoint endpoint() const { return loopback(port_); }

  int accept_within(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return -1;
    int a = ::accept(fd_, nullptr, nullptr);
    if (a >= 0) accepted_.push_back(a);
    return a;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> accepted_;
};

// A resolver that runs the given function instead of the system's lookup.
class FakeResolver final : public net::Resolver {
 public:
  using Fn = std::function<asio::awaitable<net::ResolveResult>(std::string host, std::uint16_t port)>;
  explicit FakeResolver(Fn fn) : fn_(std::move(fn)) {}
  asio::awaitable<net::ResolveResult> resolve(std::string host, std::uint16_t port) override {
    calls.fetch_add(1);
    co_return co_await fn_(std::move(host), port);
  }
  std::atomic<int> calls{0};

 private:
  Fn fn_;
};

// Answers with these addresses at once.
inline std::shared_ptr<FakeResolver> fixed_resolver(std::vector<tcp::endpoint> addrs) {
  return std::make_shared<FakeResolver>(
      [addrs](std::string, std::uint16_t) -> asio::awaitable<net::ResolveResult> { co_return addrs; });
}

// Answers with an error after `delay` (a "hanging" lookup for delays longer
// than the test's limits); `finished` is set once it has answered.
inline std::shared_ptr<FakeResolver> slow_resolver(std::chrono::milliseconds delay,
                                                   std::shared_ptr<std::atomic<bool>> finished = nullptr) {
  return std::make_shared<FakeResolver>(
      [delay, finished](std::string, std::uint16_t) -> asio::awaitable<net::ResolveResult> {
        asio::steady_timer t(co_await asio::this_coro::executor, delay);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        if (finished) finished->store(true);
        co_return rt::Err(std::string("late answer"));
      });
}

}  // namespace nebu::testing
