#pragma once
// The surroundings of one customer tunnel on loopback (test equipment, not
// part of the program), for the tests of the tunnel task and of the session:
//  - the test relay, which can be restarted on the same port;
//  - the technician's end: our multiplexer in the acceptor role with a local
//    listener, dialled to the relay's technician path for the token, and
//    dialled again whenever its run ends (so it follows a relay restart);
//  - a local echo server where the ADB server would be: what the customer's
//    multiplexer connects for each stream (dial address 127.0.0.1 and
//    `echo_port()`).
// A stream opened at the technician's listener thus runs technician ->
// relay -> customer -> echo server and back.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "mux/stats.hpp"
#include "rt/asio.hpp"
#include "support/relay.hpp"

namespace nebu::testing {

class TunnelFixture {
 public:
  struct Options {
    std::string token = "fixture-token-0123456789";
    // A port of 0 here picks a free one below the range of the kernel's
    // ports for outgoing connections, so that a restart finds it free.
    TestRelay::Options relay;
    // Run the technician's end (without it the customer's tunnel stands,
    // but nothing opens streams).
    bool technician = true;
  };

  // Everything serves on `executor` (the runtime's io_context), which must
  // outlive the fixture.
  TunnelFixture(asio::any_io_executor executor, Options options);
  explicit TunnelFixture(asio::any_io_executor executor) : TunnelFixture(std::move(executor), Options{}) {}
  // Ends the technician's end and the echo server (waiting a few seconds at
  // most), then the relay.
  ~TunnelFixture();
  TunnelFixture(const TunnelFixture&) = delete;
  TunnelFixture& operator=(const TunnelFixture&) = delete;

  TestRelay& relay();
  const std::string& token() const;
  // The customer's endpoint URL for the token.
  std::string customer_url() const;
  // Where the customer's multiplexer connects for each stream.
  std::uint16_t echo_port() const;
  // The technician's local listener: each connection to it opens a stream.
  std::uint16_t technician_port() const;
  // The technician end's counters (streams_opened counts its current run).
  const std::shared_ptr<mux::TunnelStats>& technician_stats() const;

  // Destroys the relay, which closes every connection, and starts a new one
  // on the same port.
  void restart_relay();
  // Blocks until the relay has a customer side and the technician side of
  // the token.
  bool wait_paired(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Opens a stream at the technician's listener, sends `payload` and reads
  // until as many bytes came back, the stream ended or `limit` passed;
  // returns what came back.
  std::string echo_through(const std::string& payload, std::chrono::milliseconds limit = std::chrono::seconds(5));

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nebu::testing
