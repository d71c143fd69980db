#pragma once
// What a scripted WebSocket server (one that writes the upgrade answer byte
// by byte, to test how the client takes odd answers) puts in
// Sec-WebSocket-Accept.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>
#include <string_view>

namespace nebu::testing {

// The Sec-WebSocket-Accept value for a request's Sec-WebSocket-Key.
inline std::string websocket_accept(std::string_view key) {
  const std::string in = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// The same for the key of a whole request's header (empty key when it has
// none).
inline std::string websocket_accept_for_request(std::string_view request) {
  constexpr std::string_view name = "Sec-WebSocket-Key: ";
  const auto at = request.find(name);
  return websocket_accept(at == std::string_view::npos ? std::string_view() : request.substr(at + name.size(), 24));
}

}  // namespace nebu::testing
