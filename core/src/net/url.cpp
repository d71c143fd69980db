#include "net/url.hpp"

#include <optional>

#include "config/token.hpp"

namespace nebu::net {

namespace {

DialError url_error(std::string message) {
  DialError e;
  e.message = std::move(message);
  e.stage = DialStage::Url;
  e.code = ErrorCode::Url;
  return e;
}

// "+" then digits, or digits alone, as 0..65535.
bool parse_port(std::string_view text, std::uint16_t& out) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return false;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  out = static_cast<std::uint16_t>(value);
  return true;
}

bool is_alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_hex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool is_unreserved(unsigned char c) { return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(unsigned char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

enum class Part { Authority, PathQuery };

// Checks one part of the URL against the characters RFC 3986 allows there.
std::optional<std::string> check_part(std::string_view s, Part part) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !is_hex(static_cast<unsigned char>(s[i + 1])) ||
          !is_hex(static_cast<unsigned char>(s[i + 2])))
        return std::string("invalid percent-encoding in uri");
      i += 2;
      continue;
    }
    if (is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@') continue;
    if (part == Part::Authority && (c == '[' || c == ']')) continue;
    if (part == Part::PathQuery && (c == '/' || c == '?')) continue;
    return std::string("invalid uri character");
  }
  return std::nullopt;
}

}  // namespace

std::string mask_url_token(std::string_view url) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, q + 1));
  std::string_view rest = url.substr(q + 1);
  std::string_view fragment;
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    fragment = rest.substr(h);
    rest = rest.substr(0, h);
  }
  // A "?" inside the query also starts a pair here: a relay URL that has a
  // query of its own gets "/bridge?token=..." appended to that query.
  while (true) {
    auto sep = rest.find_first_of("&?");
    std::string_view pair = rest.substr(0, sep);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == "token") {
      out += pair.substr(0, eq + 1);
      out += config::mask_token(pair.substr(eq + 1));
    } else {
      out += pair;
    }
    if (sep == std::string_view::npos) break;
    out += rest[sep];
    rest.remove_prefix(sep + 1);
  }
  out += fragment;
  return out;
}

rt::Result<WsUrl, DialError> WsUrl::parse(std::string_view url) {
  WsUrl out;
  std::string_view rest;
  std::uint16_t default_port;
  if (url.starts_with("wss://")) {
    out.tls = true;
    default_port = 443;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    out.tls = false;
    default_port = 80;
    rest = url.substr(5);
  } else {
    return rt::Err(url_error("expected ws:// or wss:// URL, got " + mask_url_token(url)));
  }

  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return rt::Err(url_error("empty authority"));

  std::string_view host;
  std::optional<std::string_view> port_text;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return rt::Err(url_error("unterminated IPv6 literal"));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() == ':') port_text = after.substr(1);
  } else {
    auto colon = authority.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == authority.size()) {
      host = authority;
    } else {
      host = authority.substr(0, colon);
      port_text = authority.substr(colon + 1);
    }
  }

  out.port = default_port;
  if (port_text && !parse_port(*port_text, out.port)) return rt::Err(url_error("bad port " + std::string(*port_text)));
  if (host.empty()) return rt::Err(url_error("empty host"));
  out.host = std::string(host);
  return out;
}

rt::Result<UpgradeRequest, std::string> build_upgrade_request(std::string_view url) {
  std::string_view rest = url;
  if (rest.starts_with("wss://"))
    rest.remove_prefix(6);
  else if (rest.starts_with("ws://"))
    rest.remove_prefix(5);
  else
    return rt::Err(std::string("unsupported url scheme"));

  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view after = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  std::string_view fragment;
  if (auto h = after.find('#'); h != std::string_view::npos) {
    fragment = after.substr(h + 1);
    after = after.substr(0, h);
  }
  if (authority.empty()) return rt::Err(std::string("empty authority"));
  if (auto e = check_part(authority, Part::Authority)) return rt::Err(*e);
  if (auto e = check_part(after, Part::PathQuery)) return rt::Err(*e);
  if (auto e = check_part(fragment, Part::PathQuery)) return rt::Err(*e);

  UpgradeRequest req;
  req.host = std::string(authority);
  if (after.empty() || after.front() == '?') req.target = "/";
  req.target += after;
  return req;
}

}  // namespace nebu::net
