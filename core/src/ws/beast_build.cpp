// Beast's compiled parts, built once here (the ws module compiles Beast with
// BOOST_BEAST_SEPARATE_COMPILATION), with one replacement: the WebSocket
// masking. Beast's own loop XORs one byte at a time, which the compiler does
// not vectorise. Our connections frame their messages themselves
// (ws_core.hpp); the replacement serves Beast streams (the peers some tests
// run against ours) with the same masking code as ours, and leaves the key
// rotated exactly as Beast does, so that a following buffer of the same
// frame goes on in phase.
#define BOOST_BEAST_SOURCE
#include <boost/beast/core/detail/config.hpp>

#include "ws/mask.hpp"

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
  const prepared_key k = key;
  nebu::ws::mask_copy(p, p, b.size(), k.data(), 0);
  // Beast's contract: the key comes back rotated left by the buffer's size
  // modulo 4, so that the next buffer starts where this one stopped.
  const std::size_t shift = b.size() % 4;
  for (std::size_t i = 0; i < 4; ++i) key[i] = k[(i + shift) % 4];
}

}  // namespace boost::beast::websocket::detail
