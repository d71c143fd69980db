#include "mux/frame.hpp"

#include <cassert>
#include <cstring>

namespace nebu::mux {

namespace {

std::uint32_t read_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

void put_header(std::uint8_t* p, std::uint8_t kind, std::uint32_t id, std::uint32_t len) {
  p[0] = PROTOCOL_VERSION;
  p[1] = kind;
  put_u32(p + 2, id);
  put_u32(p + 6, len);
}

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Appends bytes to a vector that already holds the room for them: no
// zero-fill pass, one copy.
//
// On AMD Zen 3 and 4 processors the `rep movsb` that memcpy uses for blocks
// above about 2 KiB runs more than ten times slower when the destination lies
// 1 to 31 bytes past the source modulo 4096, and still about a quarter slower
// up to some 250 bytes. The 10-byte header puts an encoded payload exactly
// there whenever its buffer has the source's alignment, so in that case the
// copy goes in 2 KiB pieces, which memcpy moves with vector instructions
// instead (32 KiB 1 to 31 bytes apart: about 0.05 of the usual rate in one
// block, about 0.8 in pieces).
// The buffer is grown first (which leaves the new bytes as they are) and
// then filled with memcpy: inserting a range into a vector with our own
// allocator would construct the bytes one at a time.
void append_bytes(rt::ByteBuffer& out, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  const std::size_t at = out.size();
  out.resize(at + left);
  std::uint8_t* dst = out.data() + at;
  const auto distance = (reinterpret_cast<std::uintptr_t>(dst) - reinterpret_cast<std::uintptr_t>(p)) & 4095;
  const std::size_t piece = distance != 0 && distance < 256 ? 2048 : left;
  while (left > 0) {
    const std::size_t n = left < piece ? left : piece;
    std::memcpy(dst, p, n);
    dst += n;
    p += n;
    left -= n;
  }
}

}  // namespace

std::string_view kind_name(FrameKind k) {
  switch (k) {
    case FrameKind::Open: return "Open";
    case FrameKind::OpenOk: return "OpenOk";
    case FrameKind::OpenErr: return "OpenErr";
    case FrameKind::Data: return "Data";
    case FrameKind::Close: return "Close";
    case FrameKind::Ping: return "Ping";
    case FrameKind::Pong: return "Pong";
  }
  return "Unknown";
}

std::string FrameError::to_string() const {
  switch (kind) {
    case Kind::TooShort: return fmt::format("frame too short: {} bytes", value);
    case Kind::BadVersion: return fmt::format("unsupported protocol version {}", value);
    case Kind::UnknownKind: return fmt::format("unknown frame kind {}", value);
    case Kind::TooLarge: return fmt::format("declared payload {} exceeds limit {}", value, limit);
    case Kind::LengthMismatch: return "declared length does not match buffer";
    case Kind::PayloadNotAllowed: return fmt::format("kind {} must not carry a payload", kind_name(frame_kind));
  }
  return "invalid frame";
}

// Well-formed sequences (Unicode Table 3-7): the lead byte fixes the number of
// continuation bytes and the range of the first one; the later ones are
// 80..BF. A sequence that breaks off is replaced by one U+FFFD covering the
// bytes accepted so far (at least the lead byte), and decoding resumes at the
// byte that broke it.
std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      std::size_t j = i + 1;
      while (j < n && bytes[j] < 0x80) ++j;
      out.append(reinterpret_cast<const char*>(bytes.data() + i), j - i);
      i = j;
      continue;
    }
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (need == 0) {  // 80..C1 or F5..FF: never starts a sequence
      out.append(kReplacement, 3);
      ++i;
      continue;
    }
    std::size_t len = 1;
    if (i + 1 < n && bytes[i + 1] >= lo && bytes[i + 1] <= hi) {
      len = 2;
      while (len <= need && i + len < n && is_continuation(bytes[i + len])) ++len;
    }
    if (len == need + 1) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
    } else {
      out.append(kReplacement, 3);
    }
    i += len;
  }
  return out;
}

FrameKind Frame::kind() const { return static_cast<FrameKind>(v.index() + 1); }

std::optional<std::uint32_t> Frame::stream_id() const {
  return std::visit(
      [](const auto& f) -> std::optional<std::uint32_t> {
        if constexpr (requires { f.id; })
          return f.id;
        else
          return std::nullopt;
      },
      v);
}

bool Frame::operator==(const Frame& other) const { return v == other.v; }

rt::Result<Frame, FrameError> Frame::decode(std::span<const std::uint8_t> message) {
  using K = FrameError::Kind;
  const std::size_t len = message.size();
  if (len < HEADER_LEN) return rt::Err(FrameError{K::TooShort, len});
  const std::uint8_t* p = message.data();
  if (p[0] != PROTOCOL_VERSION) return rt::Err(FrameError{K::BadVersion, p[0]});
  if (p[1] < 1 || p[1] > 7) return rt::Err(FrameError{K::UnknownKind, p[1]});
  const std::uint32_t declared = read_u32(p + 6);
  if (declared > MAX_PAYLOAD) return rt::Err(FrameError{K::TooLarge, declared, MAX_PAYLOAD});
  if (len != HEADER_LEN + declared) return rt::Err(FrameError{.kind = K::LengthMismatch});
  const std::uint32_t id = read_u32(p + 2);
  const auto payload = message.subspan(HEADER_LEN);
  switch (static_cast<FrameKind>(p[1])) {
    case FrameKind::Open: return Frame{Open{id}};
    case FrameKind::OpenOk: return Frame{OpenOk{id}};
    case FrameKind::OpenErr: return Frame{OpenErr{id, utf8_lossy(payload)}};
    case FrameKind::Data: {
      rt::ByteBuffer bytes;
      bytes.reserve(payload.size());
      append_bytes(bytes, payload);
      return Frame{Data{id, std::move(bytes)}};
    }
    case FrameKind::Close: return Frame{Close{id}};
    case FrameKind::Ping:
    case FrameKind::Pong: {
      const auto k = static_cast<FrameKind>(p[1]);
      if (declared != 0) return rt::Err(FrameError{.kind = K::PayloadNotAllowed, .frame_kind = k});
      return k == FrameKind::Ping ? Frame{Ping{}} : Frame{Pong{}};
    }
  }
  return rt::Err(FrameError{K::UnknownKind, p[1]});  // not reached: the kind was checked above
}

rt::Result<Frame, FrameError> Frame::decode(rt::ByteBuffer&& message) {
  const std::uint8_t* p = message.data();
  if (message.size() >= HEADER_LEN && p[0] == PROTOCOL_VERSION && p[1] == static_cast<std::uint8_t>(FrameKind::Data)) {
    const std::uint32_t declared = read_u32(p + 6);
    if (declared <= MAX_PAYLOAD && message.size() == HEADER_LEN + declared) {
      const std::uint32_t id = read_u32(p + 2);
      message.erase(message.begin(), message.begin() + HEADER_LEN);
      return Frame{Data{id, std::move(message)}};
    }
  }
  // Every other kind, and every error, as the copying form decides them.
  return decode(std::span<const std::uint8_t>(message));
}

rt::ByteBuffer Frame::encode() const {
  std::span<const std::uint8_t> payload;
  if (const auto* d = std::get_if<Data>(&v)) {
    payload = d->payload;
  } else if (const auto* e = std::get_if<OpenErr>(&v)) {
    payload = {reinterpret_cast<const std::uint8_t*>(e->reason.data()), e->reason.size()};
  }
  std::uint8_t header[HEADER_LEN];
  put_header(header, static_cast<std::uint8_t>(kind()), stream_id().value_or(0),
             static_cast<std::uint32_t>(payload.size()));
  // One allocation of the final size, no zero-fill pass, one copy of the payload.
  rt::ByteBuffer out;
  out.reserve(HEADER_LEN + payload.size());
  out.insert(out.end(), header, header + HEADER_LEN);
  append_bytes(out, payload);
  return out;
}

void write_frame_header(std::span<std::uint8_t> buf, std::uint8_t kind, std::uint32_t id, std::uint32_t len) {
  assert(buf.size() >= HEADER_LEN);
  put_header(buf.data(), kind, id, len);
}

}  // namespace nebu::mux
