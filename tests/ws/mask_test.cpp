// The WebSocket masking that the ws module builds in place of Beast's own:
// byte i of a frame's payload is XORed with key[i % 4], also when the payload
// is masked in several buffers one after another (the key carries the phase
// from one buffer to the next).
#include <boost/beast/websocket/detail/mask.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

namespace detail = boost::beast::websocket::detail;
namespace net = boost::asio;

std::vector<std::uint8_t> random_bytes(std::size_t n, std::mt19937& rng) {
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// The definition: payload byte i XOR key byte (i mod 4), the key taken in
// network order as the frame header carries it.
std::vector<std::uint8_t> reference(std::vector<std::uint8_t> data, std::uint32_t key) {
  detail::prepared_key k;
  detail::prepare_key(k, key);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] ^= k[i % 4];
  return data;
}

TEST(Mask, MatchesTheDefinitionForEverySizeAndSplit) {
  std::mt19937 rng(7);
  // Sizes around the word widths, and splits into two or three buffers at
  // every offset (odd ones leave the key mid-phase for the next buffer);
  // buffers start at odd addresses as well.
  for (std::size_t size = 0; size <= 70; ++size) {
    const std::uint32_t key = static_cast<std::uint32_t>(rng());
    const auto original = random_bytes(size + 3, rng);
    const std::vector<std::uint8_t> payload(original.begin() + 3, original.end());
    const auto want = reference(payload, key);
    for (std::size_t a = 0; a <= size; ++a) {
      const std::size_t b = a + (size - a) / 3;
      auto buf = original;  // payload at offset 3: unaligned
      detail::prepared_key k;
      detail::prepare_key(k, key);
      std::uint8_t* p = buf.data() + 3;
      detail::mask_inplace(net::mutable_buffer(p, a), k);
      detail::mask_inplace(net::mutable_buffer(p + a, b - a), k);
      detail::mask_inplace(net::mutable_buffer(p + b, size - b), k);
      ASSERT_EQ(std::vector<std::uint8_t>(buf.begin() + 3, buf.end()), want) << "size " << size << " split " << a << "/" << b;
      EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + 3),
                std::vector<std::uint8_t>(original.begin(), original.begin() + 3))
          << "bytes before the buffer untouched";
    }
  }
}

TEST(Mask, BufferSequenceOfATunnelFrame) {
  // A 32 KiB payload behind its 9-byte header, masked as one sequence of two
  // buffers the way a client's write path hands them over, then unmasked in
  // pieces of a receiver's read sizes: the original comes back.
  std::mt19937 rng(11);
  const auto payload = random_bytes(9 + 32768, rng);
  const std::uint32_t key = 0xA1B2C3D4;
  auto data = payload;
  detail::prepared_key k;
  detail::prepare_key(k, key);
  std::array<net::mutable_buffer, 2> seq{net::mutable_buffer(data.data(), 9),
                                         net::mutable_buffer(data.data() + 9, data.size() - 9)};
  detail::mask_inplace(seq, k);
  EXPECT_EQ(data, reference(payload, key));
  detail::prepare_key(k, key);
  std::size_t at = 0;
  for (std::size_t piece : {1527u, 1u, 4096u, 7u, 20000u}) {
    detail::mask_inplace(net::mutable_buffer(data.data() + at, piece), k);
    at += piece;
  }
  detail::mask_inplace(net::mutable_buffer(data.data() + at, data.size() - at), k);
  EXPECT_EQ(data, payload);
}

}  // namespace
