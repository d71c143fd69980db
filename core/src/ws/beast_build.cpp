// Beast's compiled parts, built once here (the ws module compiles Beast with
// BOOST_BEAST_SEPARATE_COMPILATION), with one replacement: the WebSocket
// masking. Beast's own loop XORs one byte at a time, which the compiler does
// not vectorise; every payload a client sends and every payload a server
// receives passes through it, and on the tunnel's data path it was a quarter
// of the busiest threads' time. The replacement does the same XOR with the
// 4-byte key eight bytes at a time and leaves the key rotated exactly as
// Beast does, so that a following buffer of the same frame goes on in phase.
#define BOOST_BEAST_SOURCE
#include <boost/beast/core/detail/config.hpp>

#include <cstring>

#include <boost/beast/core/detail/base64.ipp>
#include <boost/beast/core/detail/impl/temporary_buffer.ipp>
#include <boost/beast/core/detail/sha1.ipp>
#include <boost/beast/core/impl/error.ipp>
#include <boost/beast/core/impl/file_posix.ipp>
#include <boost/beast/core/impl/file_stdio.ipp>
#include <boost/beast/core/impl/file_win32.ipp>
#include <boost/beast/core/impl/flat_static_buffer.ipp>
#include <boost/beast/core/impl/saved_handler.ipp>
#include <boost/beast/core/impl/static_buffer.ipp>
#include <boost/beast/core/impl/string.ipp>
#include <boost/beast/http/detail/basic_parser.ipp>
#include <boost/beast/http/detail/rfc7230.ipp>
#include <boost/beast/http/impl/basic_parser.ipp>
#include <boost/beast/http/impl/error.ipp>
#include <boost/beast/http/impl/field.ipp>
#include <boost/beast/http/impl/fields.ipp>
#include <boost/beast/http/impl/rfc7230.ipp>
#include <boost/beast/http/impl/status.ipp>
#include <boost/beast/http/impl/verb.ipp>
#include <boost/beast/websocket/detail/hybi13.ipp>
#include <boost/beast/websocket/detail/mask.hpp>
#include <boost/beast/websocket/detail/pmd_extension.ipp>
#include <boost/beast/websocket/detail/prng.ipp>
#include <boost/beast/websocket/detail/service.ipp>
#include <boost/beast/websocket/detail/utf8_checker.ipp>
#include <boost/beast/websocket/impl/error.ipp>
#include <boost/beast/zlib/detail/deflate_stream.ipp>
#include <boost/beast/zlib/detail/inflate_stream.ipp>
#include <boost/beast/zlib/impl/error.ipp>

#if BOOST_BEAST_HEADER_ONLY
#error "the ws module builds Beast with BOOST_BEAST_SEPARATE_COMPILATION"
#endif

namespace boost::beast::websocket::detail {

void prepare_key(prepared_key& prepared, std::uint32_t key) {
  prepared[0] = (key >> 0) & 0xff;
  prepared[1] = (key >> 8) & 0xff;
  prepared[2] = (key >> 16) & 0xff;
  prepared[3] = (key >> 24) & 0xff;
}

void mask_inplace(net::mutable_buffer const& b, prepared_key& key) {
  auto* p = static_cast<unsigned char*>(b.data());
  std::size_t n = b.size();
  const prepared_key k = key;
  // The key repeated over eight bytes, in memory order.
  unsigned char pattern[8];
  for (int i = 0; i < 8; ++i) pattern[i] = k[i % 4];
  std::uint64_t wide;
  std::memcpy(&wide, pattern, 8);
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    w ^= wide;
    std::memcpy(p, &w, 8);
  }
  for (std::size_t i = 0; i < n; ++i) p[i] ^= k[i % 4];
  // Beast's contract: the key comes back rotated left by the buffer's size
  // modulo 4, so that the next buffer starts where this one stopped.
  const std::size_t shift = b.size() % 4;
  for (std::size_t i = 0; i < 4; ++i) key[i] = k[(i + shift) % 4];
}

}  // namespace boost::beast::websocket::detail
