// The technician's side of a whole tunnel on one machine, for trying the
// program out (test equipment, not part of the program): the test relay on
// loopback and our multiplexer in the acceptor role, dialled in as the
// technician of TOKEN, with a local listener that adb can use.
//
//   nebu-loopback-technician TOKEN
//
// prints two lines and then serves until it gets SIGINT or SIGTERM:
//   relay_url ws://127.0.0.1:PORT
//   adb -H 127.0.0.1 -P PORT devices
// The technician's end dials again whenever its tunnel ends, so the
// customer may come and go.
#include <csignal>
#include <cstdio>
#include <future>
#include <string>

#include "config/token.hpp"
#include "rt/runtime.hpp"
#include "support/tunnel_fixture.hpp"

int main(int argc, char** argv) {
  using namespace nebu;
  if (argc != 2 || !config::is_valid_token(argv[1])) {
    std::fprintf(stderr, "usage: nebu-loopback-technician TOKEN   (16 to 128 letters, digits, _ or -)\n");
    return 2;
  }
  rt::Runtime runtime(2, 1);
  testing::TunnelFixture::Options options;
  options.token = argv[1];
  testing::TunnelFixture fixture(runtime.executor(), options);

  std::printf("relay_url %s\n", fixture.relay().base_url().c_str());
  std::printf("adb -H 127.0.0.1 -P %u devices\n", static_cast<unsigned>(fixture.technician_port()));
  std::fflush(stdout);

  std::promise<void> stop;
  asio::signal_set signals(runtime.io(), SIGINT, SIGTERM);
  signals.async_wait([&stop](const boost::system::error_code&, int) { stop.set_value(); });
  stop.get_future().wait();
  return 0;
}
