#include "net/url.hpp"

#include <optional>
#include <vector>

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

namespace {

// One character of a text as a reader that percent-decodes it sees it, and
// the bytes of the text it came from.
struct DecodedChar {
  char c;
  std::size_t begin, end;
};

std::vector<DecodedChar> percent_decoded(std::string_view s) {
  auto hex = [](char h) -> int {
    if (h >= '0' && h <= '9') return h - '0';
    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
    return -1;
  };
  std::vector<DecodedChar> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back({static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])), i, i + 3});
      i += 2;
    } else {
      out.push_back({s[i], i, i + 1});
    }
  }
  return out;
}

// Where the value that starts at `from` ends: at the next "&", "#", "?" or
// ";" as written (not percent-encoded), at white space, or at the end.
std::size_t value_end(std::string_view s, std::size_t from) {
  for (std::size_t i = from; i < s.size(); ++i) {
    switch (s[i]) {
      case '&': case '#': case '?': case ';': case ' ': case '\t': case '\r': case '\n':
        return i;
      default:
        break;
    }
  }
  return s.size();
}

}  // namespace

std::string mask_url_token(std::string_view url) {
  // Every "token=" counts, wherever it stands (query or fragment, a relay
  // URL with a query or fragment of its own that "bridge?token=..." was
  // appended to, a repeated key, the end of a longer name), and in every
  // spelling a reader may decode to it: any letter or the "=" percent-
  // encoded, any case. Masking a value too many is harmless; one too few
  // shows the customer's token.
  static constexpr std::string_view kKey = "token=";
  const auto text = percent_decoded(url);
  std::string out;
  std::size_t copied = 0;  // bytes of `url` already in `out`
  for (std::size_t k = 0; k + kKey.size() <= text.size(); ++k) {
    if (text[k].begin < copied) continue;
    bool match = true;
    for (std::size_t j = 0; j < kKey.size() && match; ++j) {
      const char c = text[k + j].c;
      const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      match = lower == kKey[j];
    }
    if (!match) continue;
    const std::size_t from = text[k + kKey.size() - 1].end;
    const std::size_t to = value_end(url, from);
    out += url.substr(copied, from - copied);
    out += config::mask_token(url.substr(from, to - from));
    copied = to;
  }
  out += url.substr(copied);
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
