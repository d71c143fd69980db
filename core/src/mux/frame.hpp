#pragma once
// Tunnel frames: the unit the two multiplexers exchange over the relay.
//
// Each frame is exactly one WebSocket binary message: a 10-byte header
// (version, kind, stream id, payload length; integers big-endian) followed by
// the payload.
//
//   offset 0  u8   version, always PROTOCOL_VERSION
//   offset 1  u8   kind, a FrameKind value 1..7
//   offset 2  u32  stream id (0 in Ping and Pong frames we send)
//   offset 6  u32  payload length, at most MAX_PAYLOAD
//   offset 10      payload
//
// The codec holds no state; every function here may run on any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "rt/bytes.hpp"
#include "rt/result.hpp"

namespace nebu::mux {

inline constexpr std::uint8_t PROTOCOL_VERSION = 1;
inline constexpr std::size_t HEADER_LEN = 10;
// Largest payload a frame may carry; a payload of exactly this size is valid.
inline constexpr std::uint32_t MAX_PAYLOAD = 65536;

enum class FrameKind : std::uint8_t { Open = 1, OpenOk = 2, OpenErr = 3, Data = 4, Close = 5, Ping = 6, Pong = 7 };

// The kind's name ("Open", "OpenOk", ...), which is also its debug form.
std::string_view kind_name(FrameKind k);

// Why a received message is not a frame.
struct FrameError {
  enum class Kind { TooShort, BadVersion, UnknownKind, TooLarge, LengthMismatch, PayloadNotAllowed };
  Kind kind;
  // TooShort: the message length; BadVersion: the version byte;
  // UnknownKind: the kind byte; TooLarge: the declared payload length.
  std::uint64_t value = 0;
  // TooLarge: the limit (MAX_PAYLOAD).
  std::uint64_t limit = 0;
  // PayloadNotAllowed: Ping or Pong.
  FrameKind frame_kind = FrameKind::Ping;

  // The display text, e.g. "frame too short: 9 bytes".
  std::string to_string() const;
  bool operator==(const FrameError&) const = default;
};

struct Frame {
  struct Open {
    std::uint32_t id;
    bool operator==(const Open&) const = default;
  };
  struct OpenOk {
    std::uint32_t id;
    bool operator==(const OpenOk&) const = default;
  };
  struct OpenErr {
    std::uint32_t id;
    std::string reason;  // UTF-8
    bool operator==(const OpenErr&) const = default;
  };
  struct Data {
    std::uint32_t id;
    rt::ByteBuffer payload;
    bool operator==(const Data&) const = default;
  };
  struct Close {
    std::uint32_t id;
    bool operator==(const Close&) const = default;
  };
  struct Ping {
    bool operator==(const Ping&) const = default;
  };
  struct Pong {
    bool operator==(const Pong&) const = default;
  };

  // Alternatives in kind order: the kind byte is the index plus one.
  std::variant<Open, OpenOk, OpenErr, Data, Close, Ping, Pong> v;

  static Frame open(std::uint32_t id) { return {Open{id}}; }
  static Frame open_ok(std::uint32_t id) { return {OpenOk{id}}; }
  static Frame open_err(std::uint32_t id, std::string reason) { return {OpenErr{id, std::move(reason)}}; }
  static Frame data(std::uint32_t id, rt::ByteBuffer payload) { return {Data{id, std::move(payload)}}; }
  static Frame data(std::uint32_t id, std::span<const std::uint8_t> bytes) {
    return {Data{id, rt::copy_bytes(bytes)}};
  }
  static Frame close(std::uint32_t id) { return {Close{id}}; }
  static Frame ping() { return {Ping{}}; }
  static Frame pong() { return {Pong{}}; }

  FrameKind kind() const;
  // The stream the frame belongs to; nullopt for Ping and Pong.
  std::optional<std::uint32_t> stream_id() const;

  // One received binary message to a frame. A Data payload is copied once;
  // an OpenErr reason is decoded as lossy UTF-8; payloads of Open, OpenOk and
  // Close are dropped.
  static rt::Result<Frame, FrameError> decode(std::span<const std::uint8_t> message);
  // The same for a message the caller gives up: a Data payload keeps the
  // message's own buffer (the header is moved out of the way, nothing is
  // allocated).
  static rt::Result<Frame, FrameError> decode(rt::ByteBuffer&& message);
  // The bytes of one binary message: HEADER_LEN plus the payload length.
  // No size check: keeping within MAX_PAYLOAD is the sender's duty.
  rt::ByteBuffer encode() const;

  bool operator==(const Frame&) const;
};

// Writes the 10 header bytes into buf[0..10), leaving the rest untouched, so
// that a sender can build a Data frame around bytes it already read to
// buf[HEADER_LEN..). buf must hold at least HEADER_LEN bytes.
void write_frame_header(std::span<std::uint8_t> buf, std::uint8_t kind, std::uint32_t id, std::uint32_t len);

// Lossy UTF-8: valid text is kept as it is, and each maximal ill-formed
// subpart becomes one U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace nebu::mux

// "{}" prints a FrameKind as its name and a FrameError as its text.
template <>
struct fmt::formatter<nebu::mux::FrameKind> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(nebu::mux::FrameKind k, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(nebu::mux::kind_name(k), ctx);
  }
};
template <>
struct fmt::formatter<nebu::mux::FrameError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const nebu::mux::FrameError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
