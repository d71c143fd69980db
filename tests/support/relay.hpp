#pragma once
// A relay on loopback for tests and benchmarks (test equipment, not part of
// the program).
//
// It accepts WebSocket upgrades on two paths:
//   /bridge?token=T      the customer side (what the program dials)
//   /technician?token=T  the technician side
// and pairs one customer side with one technician side per token: binary
// messages are forwarded unchanged between the two. The customer side gets
// the presence event {"event":"peer","online":true|false} when its technician
// side comes and goes (and once at its own arrival, telling whether one is
// there). It can send WebSocket pings, and it can be told to misbehave.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rt/asio.hpp"
#include "ws/ws.hpp"

namespace boost::asio::ssl {
class context;
}

namespace nebu::testing {

class TestRelay {
 public:
  struct Options {
    // Serve wss:// with this server context (see TestCa in tls_ca.hpp);
    // null serves ws://.
    std::shared_ptr<asio::ssl::context> tls;
    // WebSocket pings to every side at this period; zero sends none.
    std::chrono::milliseconds ping_interval{0};
    // Bind address.
    std::string bind = "127.0.0.1";
  };

  // Starts listening on a free port; the relay serves on `executor` (the
  // runtime's io_context) until it is destroyed.
  TestRelay(asio::any_io_executor executor, Options options);
  explicit TestRelay(asio::any_io_executor executor) : TestRelay(std::move(executor), Options{}) {}
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:PORT" or "wss://127.0.0.1:PORT" (no path).
  std::string base_url() const;
  // base_url() + "/bridge?token=" + token, and the technician's counterpart.
  std::string customer_url(const std::string& token) const;
  std::string technician_url(const std::string& token) const;

  // Misbehaviour, applied from the next event on:
  // refuse every upgrade with this HTTP status (0: accept again).
  void refuse_with(unsigned status);
  // Stop (false) or resume (true) forwarding binary messages; TCP stays open.
  void set_forwarding(bool on);
  // Send to the customer side of `token` (no-op when it is not connected).
  void send_binary_to_customer(const std::string& token, std::vector<std::uint8_t> bytes);
  void send_text_to_customer(const std::string& token, std::string text);
  void send_pong_to_customer(const std::string& token);
  // WebSocket close with this code and reason to the customer side.
  void close_customer(const std::string& token, std::uint16_t code, std::string reason);
  // Drop the customer side's TCP connection without a close.
  void drop_customer(const std::string& token);

  // Request targets seen so far (path and query), in arrival order.
  std::vector<std::string> seen_targets() const;
  // Customer sides connected right now for `token`.
  int customer_count(const std::string& token) const;
  // Waits (blocking, up to `limit`) until a customer and a technician side of
  // `token` are both connected.
  bool wait_paired(const std::string& token, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace nebu::testing
