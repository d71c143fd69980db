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
//
// Forwarding is ordered and lossless per direction: each side has one writer
// fed by a bounded outbox (256 messages); a reader whose peer's outbox is full
// waits (and so stops reading its own side) instead of dropping. A slow side
// holds up only its own pair. Messages for a token that has no peer connected
// right now are discarded.
//
// When a side leaves, its peer stays: a reconnecting customer pairs again with
// the technician that waited. Several sides of one role for a token may be
// connected at once; messages then go to the newest one of the other role.
// Unknown paths are refused with 404, a missing, empty or malformed token with
// 400.
//
// A side is registered just after its 101 went out, so a customer's first
// presence event tells the state at that moment: a test that dials the
// customer and then the technician should wait for the customer's first event
// in between if it expects false then true.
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
    // Bind address and port (0: a free one). A fixed port lets a test put a
    // new relay where an old one was.
    std::string bind = "127.0.0.1";
    std::uint16_t port = 0;
    // Flood every customer side with WebSocket pings carrying this many
    // payload bytes (0 to 125), sent back to back, and take nothing from it:
    // its connection reads on only until a binary message of the customer's
    // finds the one before still waiting, and from then on what the customer
    // writes stays unread (a peer that pings and never reads). Negative: off.
    int ping_flood_bytes = -1;
  };

  // Starts listening on the given or a free port (throws when the address
  // cannot be bound); the relay serves on `executor` (the runtime's io_context) until
  // it is destroyed. The destructor closes every connection and waits (a few
  // seconds at most) until the relay's coroutines have ended.
  TestRelay(asio::any_io_executor executor, Options options);
  explicit TestRelay(asio::any_io_executor executor) : TestRelay(std::move(executor), Options{}) {}
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:PORT" or "wss://127.0.0.1:PORT" (no path).
  std::string base_url() const;
  // base_url() + "/bridge?token=" + token, and the technician's counterpart
  // (the token percent-encoded; a token of letters, digits and "-._~" is
  // unchanged). An IPv6 bind address appears in brackets.
  std::string customer_url(const std::string& token) const;
  std::string technician_url(const std::string& token) const;

  // Misbehaviour, applied from the next event on:
  // refuse every upgrade with this HTTP status (0: accept again), as a whole
  // answer or an open-ended one (no Content-Length, connection kept open).
  void refuse_with(unsigned status, ws::RefusalForm form = ws::RefusalForm::Complete);
  // Close every customer side right after its 101 with this code and reason,
  // before it joins its token's room (no presence event): a relay that takes
  // the upgrade and then turns the token down. Code 0: serve them again.
  void close_customers_at_once(std::uint16_t code, std::string reason = {});
  // Stop (false) or resume (true) forwarding binary messages; TCP stays open.
  // While stopped, the relay keeps reading both sides and silently drops every
  // binary message it reads, and sends none of its pings: a dead path, for
  // heartbeat tests. Presence events and the sends below still go out.
  void set_forwarding(bool on);
  // Send to the customer side of `token` (no-op when it is not connected),
  // queued behind what is already on its way to it. The pong is an
  // unsolicited WebSocket pong.
  void send_binary_to_customer(const std::string& token, rt::ByteBuffer bytes);
  void send_text_to_customer(const std::string& token, std::string text);
  void send_pong_to_customer(const std::string& token);
  // WebSocket close with this code and reason to the customer side (every
  // customer side of `token`), after what is already queued for it.
  void close_customer(const std::string& token, std::uint16_t code, std::string reason);
  // Drop the customer side's TCP connection without a close, at once (every
  // customer side of `token`).
  void drop_customer(const std::string& token);
  // Write two bytes that are not a valid WebSocket frame header straight to
  // the TCP connection of every customer side of `token`, after what is
  // already queued for it: the customer's next read fails.
  void corrupt_customer(const std::string& token);

  // Request targets seen so far (path and query), in arrival order.
  std::vector<std::string> seen_targets() const;
  // Customer sides connected right now for `token`. A side counts from a
  // moment after the relay sent its 101 (poll, or use wait_paired).
  int customer_count(const std::string& token) const;
  // Waits (blocking, up to `limit`) until a customer and a technician side of
  // `token` are both connected.
  bool wait_paired(const std::string& token, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace nebu::testing
