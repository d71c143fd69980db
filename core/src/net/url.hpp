#pragma once
// Relay endpoint URLs: the parsed form used for the dial, the upgrade request
// made from the URL text, and the URL as it may appear in an error text.
#include <cstdint>
#include <string>
#include <string_view>

#include "net/dial_error.hpp"
#include "rt/result.hpp"

namespace nebu::net {

struct WsUrl {
  std::string host;  // for an IPv6 literal the text between the brackets
  std::uint16_t port = 0;
  bool tls = false;

  // Checks the scheme, authority, host and port of a ws:// or wss:// URL.
  // Errors have stage "url" and code E-URL.
  static rt::Result<WsUrl, DialError> parse(std::string_view url);

  bool operator==(const WsUrl&) const = default;
};

// The URL with every `token=` value masked (config::mask_token), wherever it
// stands: query or fragment, a repeated key, the end of a longer name, the
// key or its "=" written percent-encoded or in capitals. A value runs to the next "&", "#", "?" or
// ";" as written, or to white space.
std::string mask_url_token(std::string_view url);

// What the opening handshake sends: the Host header (the URL's authority)
// and the request target (path and query; "/" for an empty path).
struct UpgradeRequest {
  std::string host;
  std::string target;
};

// Builds the upgrade request from the whole URL text (one that WsUrl::parse
// accepted). Fails with a short reason when the authority, path, query or
// fragment holds a character that a URI may not contain (control
// characters, blanks, non-ASCII bytes, ...), or a "%" that does not start a
// percent-encoded byte. The reason never quotes the URL.
rt::Result<UpgradeRequest, std::string> build_upgrade_request(std::string_view url);

}  // namespace nebu::net
