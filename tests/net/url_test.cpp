// Endpoint URL parsing, the upgrade request, the dial limits from the
// environment and the order of the resolved addresses.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include "net/dial.hpp"
#include "net/url.hpp"
#include "support/tls_ca.hpp"

using namespace std::chrono_literals;
using nebu::net::DialStage;
using nebu::net::ErrorCode;
using nebu::net::WsUrl;
using nebu::testing::ScopedEnv;
namespace asio = nebu::asio;
using tcp = asio::ip::tcp;

namespace {
// The first four and last four characters are what a masked token still shows, so they are
// distinct and easy to find in the expected texts.
const std::string kToken = "abcd0123456789ef0123456789abwxyz";  // 32 characters
}

TEST(WsUrl, AcceptedUrls) {
  struct Case {
    std::string url;
    std::string host;
    std::uint16_t port;
    bool tls;
  };
  // The authority ends at the first '/', '?' or '#', and the default port is 443 for wss and 80
  // for ws. Without brackets the last colon separates the port, so "a:b:443" gives host "a:b" and
  // port 443. With brackets the host is stored without them, and text after ']' that does not
  // start with a colon is ignored: "[::1]x:99" keeps port 443. An empty port after a plain host
  // leaves the colon in the host.
  const Case cases[] = {
      {"wss://relay.example.com/bridge?token=" + kToken, "relay.example.com", 443, true},
      {"ws://relay.example.com/bridge?token=x", "relay.example.com", 80, false},
      {"wss://relay.example.com", "relay.example.com", 443, true},
      {"wss://relay.example.com:8443/bridge", "relay.example.com", 8443, true},
      {"wss://[::1]:8443/bridge", "::1", 8443, true},
      {"wss://[::1]/bridge", "::1", 443, true},
      {"wss://[::1]x/bridge", "::1", 443, true},
      {"wss://[::1]x:99/bridge", "::1", 443, true},
      {"wss://a:b:443/bridge", "a:b", 443, true},
      {"wss://relay.example:/bridge", "relay.example:", 443, true},
      {"wss://h:+443/", "h", 443, true},
      {"wss://h:0/", "h", 0, true},
      {"wss://h:65535", "h", 65535, true},
      {"wss://h?token=x", "h", 443, true},
      {"wss://h#frag", "h", 443, true},
      {"ws://user@host%20x y/bridge", "user@host%20x y", 80, false},
  };
  for (const auto& c : cases) {
    auto r = WsUrl::parse(c.url);
    ASSERT_TRUE(r) << c.url << ": " << r.error().message;
    EXPECT_EQ(r.value(), (WsUrl{c.host, c.port, c.tls})) << c.url;
  }
}

TEST(WsUrl, RejectedUrls) {
  // The first four characters, a UTF-8 ellipsis of three bytes, and the last four.
  const std::string masked = "abcd\xE2\x80\xA6wxyz";
  struct Case {
    std::string url;
    std::string message;
  };
  const Case cases[] = {
      {"WSS://relay.example/bridge?token=" + kToken,
       "expected ws:// or wss:// URL, got WSS://relay.example/bridge?token=" + masked},
      {"https://relay.example/bridge?a=1&token=" + kToken + "&b=2#f",
       "expected ws:// or wss:// URL, got https://relay.example/bridge?a=1&token=" + masked + "&b=2#f"},
      // A relay URL with a query of its own, joined with the path and token.
      {"https://relay.example/?x=1/bridge?token=" + kToken,
       "expected ws:// or wss:// URL, got https://relay.example/?x=1/bridge?token=" + masked},
      {"ws:/", "expected ws:// or wss:// URL, got ws:/"},
      {"", "expected ws:// or wss:// URL, got "},
      {"wss://", "empty authority"},
      {"wss:///bridge", "empty authority"},
      {"wss://?token=x", "empty authority"},
      {"wss://#x", "empty authority"},
      {"wss://[::1/bridge", "unterminated IPv6 literal"},
      {"wss://[::1]:/bridge", "bad port "},
      {"wss://[::1]:x", "bad port x"},
      {"wss://h:65536/", "bad port 65536"},
      {"wss://h:-1/", "bad port -1"},
      {"wss://h:+/", "bad port +"},
      {"wss://h:-/", "bad port -"},
      {"wss://h:4 3/", "bad port 4 3"},
      {"wss://h:443a/", "bad port 443a"},
      {"wss://h:99999999999999999999/", "bad port 99999999999999999999"},
      {"wss://:443/bridge", "empty host"},
      {"wss://[]", "empty host"},
      {"wss://[]:443", "empty host"},
  };
  for (const auto& c : cases) {
    auto r = WsUrl::parse(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().stage, DialStage::Url);
    EXPECT_EQ(r.error().code, ErrorCode::Url);
    // Parsing opens no connection, so there is neither a duration nor an HTTP status to report.
    EXPECT_FALSE(r.error().elapsed);
    EXPECT_FALSE(r.error().http_status);
    // The full text is searched as well as the message, so no other part of the error may carry
    // the raw token. The check runs for each case, also those without a token.
    EXPECT_EQ(r.error().to_string().find(kToken), std::string::npos);
  }
}

// Wherever a token value stands in a text that quotes an endpoint URL, it is
// shown masked.
TEST(MaskUrlToken, EveryTokenValueIsMaskedWhereverItStands) {
  const std::string T = kToken;
  // A second token with different ends, so that masks put in the wrong place or order show up in
  // the comparison.
  const std::string U = "ZYXW9876543210abcdefghijklmnSTUV";
  const std::string m = "abcd\xE2\x80\xA6wxyz";  // T masked
  const std::string n = "ZYXW\xE2\x80\xA6STUV";  // U masked
  struct Case {
    std::string url;
    std::string masked;
  };
  // A value runs to the next '&', ';' or '#' or to the end of the text. Masking counts characters
  // as written, so "%41bcdefghij%42" keeps "%41b" and "j%42" and no escape is decoded in the
  // output. Short and empty values both become eight stars, which hides their length. The key
  // matches in any case and at the end of a longer name, so "mytoken" is masked while "token_x"
  // and "tokens" are not. The last case ends in a cut-off escape, which must pass through
  // unchanged.
  const Case cases[] = {
      {"wss://relay.example/bridge", "wss://relay.example/bridge"},
      {"https://h?x#y", "https://h?x#y"},
      {"wss://relay.example/bridge?token=" + T, "wss://relay.example/bridge?token=" + m},
      {"https://relay.example/bridge?a=1&token=" + T + "&b=2#f", "https://relay.example/bridge?a=1&token=" + m + "&b=2#f"},
      // A relay URL with a query and a fragment of its own, joined with the path and token.
      {"http://relay.example/p?q#/bridge?token=" + T, "http://relay.example/p?q#/bridge?token=" + m},
      {"https://h?x#y/bridge?token=" + T, "https://h?x#y/bridge?token=" + m},
      {"https://h#token=" + T, "https://h#token=" + m},
      {"https://h?token=" + T + "#token=" + U, "https://h?token=" + m + "#token=" + n},
      {"https://h?x#a=1&token=" + U, "https://h?x#a=1&token=" + n},
      // Repeated keys.
      {"https://h?token=" + T + "&token=" + U + "&token=" + T, "https://h?token=" + m + "&token=" + n + "&token=" + m},
      {"https://h?token=" + T + ";token=" + U, "https://h?token=" + m + ";token=" + n},
      // Spellings a reader decodes to the same key.
      {"https://h?%74oken=" + T, "https://h?%74oken=" + m},
      {"https://h?tok%65n=" + T, "https://h?tok%65n=" + m},
      {"https://h?%54%4F%4B%45%4E=" + T, "https://h?%54%4F%4B%45%4E=" + m},
      {"https://h?TOKEN=" + T, "https://h?TOKEN=" + m},
      {"https://h?token%3D" + T, "https://h?token%3D" + m},
      {"https://h?token%3d" + T + "&x=1", "https://h?token%3d" + m + "&x=1"},
      {"https://h?a=1%26token=" + T, "https://h?a=1%26token=" + m},
      // A percent-encoded value is masked as written.
      {"https://h?token=%41bcdefghij%42", "https://h?token=%41b\xE2\x80\xA6j%42"},
      // Short and empty values are masked whole.
      {"https://h?token=abc", "https://h?token=********"},
      {"https://h?token=", "https://h?token=********"},
      {"https://h?token=&x=1", "https://h?token=********&x=1"},
      // A longer name ending in it counts too; other names stay as they are.
      {"https://h?mytoken=" + T + "&token_x=1&tokens=2", "https://h?mytoken=" + m + "&token_x=1&tokens=2"},
      {"https://h?x=%7", "https://h?x=%7"},
  };
  for (const auto& c : cases) {
    const std::string got = nebu::net::mask_url_token(c.url);
    EXPECT_EQ(got, c.masked) << c.url;
  }
  // Through the scheme error, which the tunnel logs and shows.
  auto r = WsUrl::parse("http://relay.example/p?q#/bridge?token=" + T);
  ASSERT_FALSE(r);
  // The token stands behind a '#' here, so masking that looked only at the proper query would let
  // it through into the message.
  EXPECT_EQ(r.error().message, "expected ws:// or wss:// URL, got http://relay.example/p?q#/bridge?token=" + m);
}

TEST(UpgradeRequest, HostIsTheAuthorityAndTargetThePathAndQuery) {
  struct Case {
    std::string url;
    std::string host;
    std::string target;
  };
  const Case cases[] = {
      {"wss://relay.example:8443/bridge?token=" + kToken, "relay.example:8443", "/bridge?token=" + kToken},
      {"ws://h", "h", "/"},
      {"ws://h?x=1", "h", "/?x=1"},
      {"ws://h/a/b#frag", "h", "/a/b"},
      {"ws://[::1]:80/x", "[::1]:80", "/x"},
      {"ws://h/%41b?c=%2F&d=e;f:g@h!$'()*+,~", "h", "/%41b?c=%2F&d=e;f:g@h!$'()*+,~"},
      {"ws://h/p?q=/?", "h", "/p?q=/?"},
  };
  for (const auto& c : cases) {
    auto r = nebu::net::build_upgrade_request(c.url);
    ASSERT_TRUE(r) << c.url << ": " << r.error();
    EXPECT_EQ(r.value().host, c.host);
    EXPECT_EQ(r.value().target, c.target);
  }
}

TEST(UpgradeRequest, CharactersAUriMayNotHoldAreRefused) {
  // A raw CR LF would end the request line and begin a header of its own. A '%' needs two hex
  // digits after it. The fragment is checked although it is not sent, so "x#a b" fails.
  // WsUrl::parse accepts a space in the host, so a URL can pass there and still be refused here.
  const char* bad[] = {
      "ws://h/a b",      "ws://h/a\tb",   "ws://h/a\r\nX-Injected: 1", "ws://h/\x7F", "ws://h/\xC3\xA9",
      "ws://h/a\"b",     "ws://h/a<b>",   "ws://h/a{b}",               "ws://h/a|b",  "ws://h/a\\b",
      "ws://h/a^b",      "ws://h/a`b",    "ws://h/a[b]",               "ws://h/%zz",  "ws://h/%4",
      "ws://h/%",        "ws://h?t=a b",  "ws://h/x#a b",              "ws://h/x#a#b", "ws://h\r\nX: y/",
      "ws://h x/bridge", "ws://h\x01/",
  };
  for (const char* url : bad) {
    auto r = nebu::net::build_upgrade_request(url);
    EXPECT_FALSE(r) << url;
    // EXPECT_FALSE does not leave the test, so the error is read only when there is one.
    if (!r) {
      EXPECT_FALSE(r.error().empty());
      EXPECT_EQ(r.error().find("ws://"), std::string::npos);  // the reason never quotes the URL
    }
  }
}

TEST(DialTimeouts, FromEnvReadsMillisecondsWithFloors) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  const char* dns_var = "NEBU_BRIDGE_DNS_TIMEOUT_MS";
  const char* connect_var = "NEBU_BRIDGE_CONNECT_TIMEOUT_MS";
  const char* overall_var = "NEBU_BRIDGE_OVERALL_TIMEOUT_MS";
  struct Case {
    const char* var;
    const char* value;
    nanoseconds expected;
  };
  // Text that is not a plain number gives the default, while a valid number below the floor is
  // raised to it: for DNS "-5" gives 4s but "0" gives 500ms. The floor is 500ms for DNS and
  // connect and 2s overall. The largest 64-bit unsigned number is still valid, but as milliseconds
  // it exceeds what nanoseconds can hold and is capped at max(); one more no longer fits 64 bits
  // and gives the default.
  const Case cases[] = {
      {dns_var, nullptr, 4s},
      {dns_var, "100", 500ms},
      {dns_var, "+1500", 1500ms},
      {dns_var, "abc", 4s},
      {dns_var, "", 4s},
      {dns_var, "1500ms", 4s},
      {dns_var, "0", 500ms},
      {dns_var, "500", 500ms},
      {dns_var, "501", 501ms},
      {dns_var, "-5", 4s},
      {dns_var, "+", 4s},
      {dns_var, " 700", 4s},
      {dns_var, "7 00", 4s},
      {dns_var, "++700", 4s},
      {dns_var, "\xFF", 4s},
      {dns_var, "18446744073709551615", nanoseconds::max()},
      {dns_var, "18446744073709551616", 4s},
      {connect_var, nullptr, 6s},
      {connect_var, "0", 500ms},
      {connect_var, "30000", 30s},
      {overall_var, nullptr, 22s},
      {overall_var, "1000", 2s},
      {overall_var, "2500", 2500ms},
      {overall_var, "x", 22s},
  };
  // All three variables are cleared for the whole test, so a value from the caller's environment
  // cannot change the fields a case does not set.
  ScopedEnv clear_dns(dns_var, nullptr), clear_connect(connect_var, nullptr), clear_overall(overall_var, nullptr);
  for (const auto& c : cases) {
    ScopedEnv env(c.var, c.value);
    auto t = nebu::net::DialTimeouts::from_env();
    nanoseconds got = std::string(c.var) == dns_var ? t.dns : std::string(c.var) == connect_var ? t.connect : t.overall;
    EXPECT_EQ(got, c.expected) << c.var << "=" << (c.value ? c.value : "(unset)");
    // None of the three variables touches the handshake limit.
    EXPECT_EQ(t.handshake, 10s);
  }
  // Only the named field changes.
  ScopedEnv env(connect_var, "900");
  auto t = nebu::net::DialTimeouts::from_env();
  // The fields are in the order DNS, connect, handshake, overall; 900ms lies above the floor and
  // is taken as it is.
  EXPECT_EQ(t, (nebu::net::DialTimeouts{4s, 900ms, 10s, 22s}));
}

namespace {
// The flow label and scope id are written straight into the endpoint's own sockaddr. The label is
// stored in network byte order, the scope id in host order. addr must be an IPv6 address, or the
// cast would not fit the storage.
tcp::endpoint v6(const char* addr, std::uint16_t port, std::uint32_t flow = 0, std::uint32_t scope = 0) {
  tcp::endpoint ep(asio::ip::make_address(addr), port);
  auto* sa = reinterpret_cast<sockaddr_in6*>(ep.data());
  sa->sin6_flowinfo = htonl(flow);
  sa->sin6_scope_id = scope;
  return ep;
}
tcp::endpoint v4(const char* addr, std::uint16_t port) { return {asio::ip::make_address(addr), port}; }
}  // namespace

TEST(AddressOrder, RepeatsDroppedThenIpv4BeforeIpv6Stably) {
  using nebu::net::order_addresses;
  auto A = v4("10.0.0.1", 443), B = v4("10.0.0.2", 443), C = v6("2001:db8::1", 443);
  EXPECT_EQ(order_addresses({A, B, A, C, B}), (std::vector<tcp::endpoint>{A, B, C}));
  auto X = v6("2001:db8::2", 443), Y = v4("10.0.0.3", 443);
  EXPECT_EQ(order_addresses({X, Y}), (std::vector<tcp::endpoint>{Y, X}));
  EXPECT_EQ(order_addresses({X, C, Y, A, X}), (std::vector<tcp::endpoint>{Y, A, X, C}));
  EXPECT_TRUE(order_addresses({}).empty());

  // Equal means family, address, port, and for IPv6 flow label and scope id.
  auto ports = order_addresses({v4("10.0.0.1", 443), v4("10.0.0.1", 444)});
  EXPECT_EQ(ports.size(), 2u);
  // The fourth endpoint repeats the first and is dropped. The other three differ only in flow
  // label or scope id, so index 1 holds label 7 and index 2 holds scope 3.
  auto flows = order_addresses({v6("fe80::1", 443, 0, 2), v6("fe80::1", 443, 7, 2), v6("fe80::1", 443, 0, 3),
                                v6("fe80::1", 443, 0, 2)});
  ASSERT_EQ(flows.size(), 3u);
  EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(flows[1].data())->sin6_flowinfo, htonl(7));
  EXPECT_EQ(flows[2].address().to_v6().scope_id(), 3u);
  // An IPv4-mapped IPv6 address is not equal to the plain IPv4 one and sorts as IPv6, so the plain
  // one moves to the front.
  auto mapped = order_addresses({v6("::ffff:10.0.0.1", 443), v4("10.0.0.1", 443)});
  EXPECT_EQ(mapped.size(), 2u);
  EXPECT_TRUE(mapped[0].address().is_v4());
}

TEST(AddressOrder, TextForm) {
  EXPECT_EQ(nebu::net::endpoint_text(v4("127.0.0.1", 8443)), "127.0.0.1:8443");
  EXPECT_EQ(nebu::net::endpoint_text(v6("::1", 443)), "[::1]:443");
  // Brackets keep the address's colons apart from the port's, and the scope id stands inside them
  // as a number.
  EXPECT_EQ(nebu::net::endpoint_text(v6("fe80::1", 80, 0, 2)), "[fe80::1%2]:80");
}
