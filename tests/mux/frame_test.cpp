/*
 * Pins the mux wire format from both ends: hand-built messages go through decoding, frames are
 * encoded to exact bytes, and the two are then run against each other. The message helper lays out
 * ten header bytes (version, kind, stream id, payload length) plus payload, so a case can carry a
 * header that contradicts its contents. Table-driven tests compare each result with a whole
 * expected value and name the failing row through a trace. Lossy UTF-8 conversion, payload copies
 * at different addresses and writing a header in place are tested separately. The tests share no
 * mutable state, so their order does not matter.
 */
#include "mux/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace nebu::mux {
// Readable failure output.
void PrintTo(const FrameError& e, std::ostream* os) { *os << "FrameError(" << e.to_string() << ")"; }
// Must stay in the namespace of Frame, because gtest finds PrintTo by argument-dependent lookup.
// It prints a payload's size instead of its bytes, which keeps a failure on a 65536-byte frame
// readable.
void PrintTo(const Frame& f, std::ostream* os) {
  *os << kind_name(f.kind());
  // Ping and Pong have no stream id, so they print their kind alone.
  if (auto id = f.stream_id()) *os << " id=" << *id;
  // The variant holds one alternative at a time, so at most one of this line and the next prints.
  // A Data frame on stream 4 gives "Data id=4 payload=32768 bytes".
  if (const auto* d = std::get_if<Frame::Data>(&f.v)) *os << " payload=" << d->payload.size() << " bytes";
  if (const auto* e = std::get_if<Frame::OpenErr>(&f.v)) *os << " reason=\"" << e->reason << "\"";
}
}  // namespace nebu::mux

namespace {

using nebu::mux::Frame;
using nebu::mux::FrameError;
using nebu::mux::FrameKind;
using Bytes = nebu::rt::ByteBuffer;
using EK = FrameError::Kind;

// A message with the given header fields and payload bytes; the declared
// length need not match the payload.
Bytes message(std::uint8_t version, std::uint8_t kind, std::uint32_t id, std::uint32_t declared, Bytes payload = {}) {
  // Both numbers go out most significant byte first: id 0x01020304 fills offsets 2 to 5 as 01 02
  // 03 04, and a declared 65537 fills offsets 6 to 9 as 00 01 00 01. The casts are required
  // because brace initialisation rejects narrowing.
  Bytes m{version,
          kind,
          static_cast<std::uint8_t>(id >> 24),
          static_cast<std::uint8_t>(id >> 16),
          static_cast<std::uint8_t>(id >> 8),
          static_cast<std::uint8_t>(id),
          static_cast<std::uint8_t>(declared >> 24),
          static_cast<std::uint8_t>(declared >> 16),
          static_cast<std::uint8_t>(declared >> 8),
          static_cast<std::uint8_t>(declared)};
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

// Works on its own copy, so the caller's buffer keeps its length. It only shortens while n is at
// most b.size(); a larger n would lengthen the copy instead.
Bytes first(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

// Starts 7, 38, 69 and wraps modulo 256. As 31 is odd, every byte value occurs once in each run of
// 256, so a payload shifted by a few bytes compares unequal; a shift by a multiple of 256 would go
// unnoticed.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return b;
}

struct DecodeCase {
  const char* name;
  Bytes input;
  // The alternative held here decides whether the case must succeed or fail.
  std::variant<Frame, FrameError> expected;
  std::string text;  // the error's display text; empty for a frame
};

// Rows with two faults fix the order of the checks: version, kind, size limit, declared against
// actual length, then whether the kind may carry a payload. Version 2 with kind 0 reports the
// version, kind 200 declaring 70000 reports the kind, and a Ping declaring 1 byte but carrying
// none is a length mismatch. Reordering the decoder's checks breaks these rows.
TEST(FrameDecode, EdgeCases) {
  // The largest payload accepted; the rows declaring 65537 are one byte over.
  const Bytes big = pattern(65536);
  // Some odd input is accepted on purpose: id bytes of Ping and Pong are ignored, and payloads on
  // Open, OpenOk and Close are dropped, so those rows expect the plain frame.
  const std::vector<DecodeCase> cases = {
      {"nine bytes", first(message(1, 4, 1, 0), 9), FrameError{EK::TooShort, 9}, "frame too short: 9 bytes"},
      {"empty message", {}, FrameError{EK::TooShort, 0}, "frame too short: 0 bytes"},
      {"version 2 with an invalid kind", message(2, 0, 1, 0), FrameError{EK::BadVersion, 2},
       "unsupported protocol version 2"},
      {"version 0xFF with an oversized length", message(0xFF, 4, 1, 70000), FrameError{EK::BadVersion, 255},
       "unsupported protocol version 255"},
      {"kind 0", message(1, 0, 1, 0), FrameError{EK::UnknownKind, 0}, "unknown frame kind 0"},
      {"kind 8", message(1, 8, 1, 0), FrameError{EK::UnknownKind, 8}, "unknown frame kind 8"},
      {"kind 200 before the size checks", message(1, 200, 1, 70000), FrameError{EK::UnknownKind, 200},
       "unknown frame kind 200"},
      {"Data of exactly 65536 bytes", message(1, 4, 9, 65536, big), Frame::data(9, big), ""},
      {"65537 declared, header only", message(1, 4, 9, 65537), FrameError{EK::TooLarge, 65537, 65536},
       "declared payload 65537 exceeds limit 65536"},
      {"65537 declared and carried", message(1, 4, 9, 65537, pattern(65537)), FrameError{EK::TooLarge, 65537, 65536},
       "declared payload 65537 exceeds limit 65536"},
      {"u32 max declared", message(1, 4, 9, 0xFFFFFFFF), FrameError{EK::TooLarge, 4294967295, 65536},
       "declared payload 4294967295 exceeds limit 65536"},
      {"12 bytes declaring 3", message(1, 4, 1, 3, {1, 2}), FrameError{EK::LengthMismatch},
       "declared length does not match buffer"},
      {"14 bytes declaring 3", message(1, 4, 1, 3, {1, 2, 3, 4}), FrameError{EK::LengthMismatch},
       "declared length does not match buffer"},
      {"Pong carrying a byte", message(1, 7, 0, 1, {0}),
       FrameError{.kind = EK::PayloadNotAllowed, .frame_kind = FrameKind::Pong}, "kind Pong must not carry a payload"},
      {"Ping carrying a byte", message(1, 6, 0, 1, {0}),
       FrameError{.kind = EK::PayloadNotAllowed, .frame_kind = FrameKind::Ping}, "kind Ping must not carry a payload"},
      {"Ping whose declared length disagrees", message(1, 6, 0, 1), FrameError{EK::LengthMismatch},
       "declared length does not match buffer"},
      {"Ping declaring above the limit", message(1, 6, 0, 65537), FrameError{EK::TooLarge, 65537, 65536},
       "declared payload 65537 exceeds limit 65536"},
      {"Ping with nonzero id bytes", message(1, 6, 0xDEADBEEF, 0), Frame::ping(), ""},
      {"Pong with nonzero id bytes", message(1, 7, 42, 0), Frame::pong(), ""},
      {"Open carrying 4 bytes", message(1, 1, 0x01020304, 4, {9, 9, 9, 9}), Frame::open(0x01020304), ""},
      {"OpenOk carrying 2 bytes", message(1, 2, 7, 2, {1, 2}), Frame::open_ok(7), ""},
      {"Close carrying 1 byte", message(1, 5, 0xFFFFFFFF, 1, {1}), Frame::close(0xFFFFFFFF), ""},
      {"OpenErr 66 FF 67", message(1, 3, 3, 3, {0x66, 0xFF, 0x67}), Frame::open_err(3, "f\xEF\xBF\xBDg"), ""},
      {"empty Data", message(1, 4, 11, 0), Frame::data(11, Bytes{}), ""},
  };
  // Both forms: reading a borrowed message, and taking over an owned one
  // (whose Data payload keeps the message's buffer).
  for (bool owned : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (owned ? " (owned)" : " (borrowed)"));
      // The owned form gets a temporary copy, which leaves the table entry intact for its other
      // pass.
      auto r = owned ? Frame::decode(Bytes(c.input)) : Frame::decode(c.input);
      if (const auto* want = std::get_if<Frame>(&c.expected)) {
        // Has to be an ASSERT, since the next line reads a value that exists only on success. It
        // also ends the whole test, so later rows do not run.
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(r.value(), *want);
      } else {
        const auto& want_err = std::get<FrameError>(c.expected);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), want_err);
        EXPECT_EQ(r.error().to_string(), c.text);
        // Formatting through fmt must give the same text as to_string.
        EXPECT_EQ(fmt::format("{}", r.error()), c.text);
      }
    }
  }
}

TEST(FrameDecode, OpenErrReasonIsLossyUtf8ButValidTextIsKept) {
  // C3 A9 is a complete two-byte character and passes through. The final E9 announces a three-byte
  // character with nothing after it, so it becomes one U+FFFD, and the 6 payload bytes turn into
  // an 8-byte reason.
  auto r = Frame::decode(message(1, 3, 1, 6, {'n', 'o', ' ', 0xC3, 0xA9, 0xE9}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), Frame::open_err(1, "no \xC3\xA9\xEF\xBF\xBD"));
}

// One U+FFFD per maximal ill-formed subpart.
TEST(Utf8Lossy, SubstitutesMaximalSubparts) {
  // U+FFFD in UTF-8. Joining it as a string also keeps a following "A" out of the hex escape,
  // which would otherwise swallow it.
  const std::string R = "\xEF\xBF\xBD";
  // A prefix that could still become a valid character counts as one unit: E1 80 before 41 gives
  // one mark. F0 needs 90 to BF next, so in F0 80 80 each byte stands alone and gives three.
  const struct {
    Bytes in;
    std::string out;
  } cases[] = {
      {{}, ""},
      {{'a', 'b', 'c'}, "abc"},
      {{0x66, 0xFF, 0x67}, "f" + R + "g"},
      // Valid 2, 3 and 4 byte forms, including the edges of the ranges.
      {{0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {{0xED, 0x9F, 0xBF, 0xEE, 0x80, 0x80, 0xF4, 0x8F, 0xBF, 0xBF}, "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},
      {{0xE1, 0x80, 0x41}, R + "A"},                  // truncated sequence, then ASCII
      {{0xF0, 0x80, 0x80}, R + R + R},                // F0 80 is no valid prefix
      {{0xED, 0xA0, 0x80}, R + R + R},                // surrogate
      {{0xC0, 0xAF}, R + R},                          // overlong, C0 never leads
      {{0xE0, 0x80}, R + R},                          // overlong 3-byte prefix
      {{0xF4, 0x90, 0x80, 0x80}, R + R + R + R},      // above U+10FFFF
      {{0xF5, 0x41}, R + "A"},
      {{0xE2, 0x82}, R},                              // cut off at the end
      {{0xF0, 0x9F, 0x98}, R},
      {{0xF0, 0x9F, 0x98, 0xE2, 0x82, 0xAC}, R + "\xE2\x82\xAC"},
      {{0x80, 0xBF}, R + R},                          // lone continuation bytes
      // The Unicode standard's worked example (Table 3-8).
      {{0x61, 0xF1, 0x80, 0x80, 0xE1, 0x80, 0xC2, 0x62, 0x80, 0x63, 0x80, 0xBF, 0x64},
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(nebu::mux::utf8_lossy(c.in), c.out);
  }
}

// Literal bytes are needed beside the round trips, which would still pass if encoder and decoder
// shared the same mistake.
TEST(FrameEncode, ExactBytes) {
  EXPECT_EQ(Frame::ping().encode(), (Bytes{0x01, 0x06, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Frame::pong().encode(), (Bytes{0x01, 0x07, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Frame::data(5, Bytes{0x61, 0x62, 0x63}).encode(),
            (Bytes{0x01, 0x04, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x03, 0x61, 0x62, 0x63}));
  // Four different id bytes expose a wrong byte order, which an id such as 1 shows less clearly.
  EXPECT_EQ(Frame::open(0x01020304).encode(), (Bytes{0x01, 0x01, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0}));
  EXPECT_EQ(Frame::close(0xA0B0C0D0).encode(), (Bytes{0x01, 0x05, 0xA0, 0xB0, 0xC0, 0xD0, 0, 0, 0, 0}));

  const Bytes e = Frame::open_err(1, "connect timeout").encode();
  // 10 header bytes plus 15 characters, hence the 0x0F below. Stops here on a wrong size, because
  // the slices that follow assume at least 10 bytes.
  ASSERT_EQ(e.size(), 25u);
  EXPECT_EQ(Bytes(e.begin(), e.begin() + 10), (Bytes{0x01, 0x03, 0, 0, 0, 1, 0x00, 0x00, 0x00, 0x0F}));
  EXPECT_EQ(std::string(e.begin() + 10, e.end()), "connect timeout");
}

TEST(FrameCodec, EveryKindRoundTrips) {
  const std::vector<Frame> frames = {
      Frame::open(1),
      Frame::open_ok(0xFFFFFFFF),
      Frame::open_err(2, "connection refused \xE2\x80\x94 adb"),
      Frame::open_err(3, ""),
      Frame::data(4, pattern(32768)),
      Frame::data(5, pattern(65536)),
      Frame::data(6, Bytes{}),
      Frame::close(0),
      Frame::ping(),
      Frame::pong(),
  };
  for (const auto& f : frames) {
    SCOPED_TRACE(testing::PrintToString(f));
    const Bytes wire = f.encode();
    // Stays 0 for kinds that carry no payload, so their wire size must be the header alone.
    std::size_t payload = 0;
    if (const auto* d = std::get_if<Frame::Data>(&f.v)) payload = d->payload.size();
    // Counts bytes, not characters: the dash in the first reason adds three.
    if (const auto* e = std::get_if<Frame::OpenErr>(&f.v)) payload = e->reason.size();
    EXPECT_EQ(wire.size(), nebu::mux::HEADER_LEN + payload);
    EXPECT_EQ(wire[1], static_cast<std::uint8_t>(f.kind()));
    auto r = Frame::decode(wire);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r.value(), f);
  }
}

TEST(FrameCodec, KindsAndStreamIds) {
  const struct {
    Frame f;
    FrameKind kind;
    const char* name;
    // Empty for Ping and Pong, which belong to the connection and not to a stream.
    std::optional<std::uint32_t> id;
  } cases[] = {
      {Frame::open(1), FrameKind::Open, "Open", 1},
      {Frame::open_ok(2), FrameKind::OpenOk, "OpenOk", 2},
      {Frame::open_err(3, "x"), FrameKind::OpenErr, "OpenErr", 3},
      {Frame::data(4, Bytes{1}), FrameKind::Data, "Data", 4},
      {Frame::close(5), FrameKind::Close, "Close", 5},
      {Frame::ping(), FrameKind::Ping, "Ping", std::nullopt},
      {Frame::pong(), FrameKind::Pong, "Pong", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.f.kind(), c.kind);
    EXPECT_EQ(nebu::mux::kind_name(c.kind), c.name);
    EXPECT_EQ(fmt::format("{}", c.kind), c.name);
    EXPECT_EQ(c.f.stream_id(), c.id);
  }
}

// Payload copies take a different route when source and destination lie close
// together modulo 4096; the message is moved through every offset of a page so
// that both routes run, with a payload that is not a whole number of pieces.
TEST(FrameCodec, DataPayloadSurvivesEveryPlacement) {
  const Bytes payload = pattern(5000);
  const Bytes wire = Frame::data(3, payload).encode();
  // Leaves room for the last placement: offset 4095 plus 5010 wire bytes ends at 9105 of 9106.
  Bytes arena(4096 + wire.size());
  for (std::size_t offset = 0; offset < 4096; ++offset) {
    std::copy(wire.begin(), wire.end(), arena.begin() + static_cast<std::ptrdiff_t>(offset));
    // Only the message's own bytes are passed; remains of earlier placements lie outside the span
    // and would otherwise cause a length mismatch.
    auto r = Frame::decode(std::span(arena).subspan(offset, wire.size()));
    ASSERT_TRUE(r.ok()) << "offset " << offset;
    const auto& d = std::get<Frame::Data>(r.value().v);
    ASSERT_EQ(d.payload, payload) << "offset " << offset;
    // Encoding copies the payload once more, this time to behind a new header, so that direction
    // is checked as well.
    ASSERT_EQ(r.value().encode(), wire) << "offset " << offset;
  }
}

// The local reader's path: bytes read at offset 10, header written in front.
TEST(FrameCodec, WriteFrameHeaderBuildsADataFrameInPlace) {
  const Bytes chunk = pattern(1000);
  // The 0xAA fill makes a skipped header byte visible; with a zero fill, the many header bytes
  // that should be 0 would match by accident.
  Bytes buf(nebu::mux::HEADER_LEN + chunk.size(), 0xAA);
  std::copy(chunk.begin(), chunk.end(), buf.begin() + nebu::mux::HEADER_LEN);
  nebu::mux::write_frame_header(buf, static_cast<std::uint8_t>(FrameKind::Data), 77,
                                static_cast<std::uint32_t>(chunk.size()));
  EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), buf.begin() + nebu::mux::HEADER_LEN));
  EXPECT_EQ(buf, Frame::data(77, chunk).encode());

  // Only the first 10 bytes are touched.
  Bytes small(12, 0xEE);
  // The length field comes from the argument, not from the buffer's size: it is written as 0
  // although two more bytes follow.
  nebu::mux::write_frame_header(small, 6, 0x01020304, 0);
  EXPECT_EQ(small, (Bytes{0x01, 0x06, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0, 0xEE, 0xEE}));
}

}  // namespace
