#pragma once
// Counters of the tunnel, kept by the multiplexer and read by the window and
// the tunnel task on other threads. Each field is updated and read on its own
// with atomic operations; no two fields change together.
#include <atomic>
#include <cstdint>

namespace nebu::mux {

struct TunnelStats {
  // Local connections set up by the current run (reset when a run starts).
  std::atomic<std::uint64_t> streams_opened{0};
  // Failed local connects plus OpenErr answers from the peer (never reset).
  std::atomic<std::uint64_t> open_failures{0};
  // Bytes read from local connections and sent as Data (never reset).
  std::atomic<std::uint64_t> bytes_up{0};
  // Data payload bytes from the peer for streams in the table (never reset).
  std::atomic<std::uint64_t> bytes_down{0};
  // Streams closed because their queue stayed full while their local writer
  // got nowhere for the stall bound (never reset).
  std::atomic<std::uint64_t> queue_full_closes{0};
  // Whether the relay says the technician's side is there (false at each start).
  std::atomic<bool> peer_online{false};
};

}  // namespace nebu::mux
