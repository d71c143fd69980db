// Host lookup, the socket breaker and local time.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "platform/platform.hpp"

namespace nebu::platform {
namespace {

TEST(LookupHost, AddressesAndFailures) {
  auto r = lookup_host("127.0.0.1", 8080);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r.value().size(), 1u);
  // The size tells which address type the bytes hold: sockaddr_in here, sockaddr_in6 for the "::1"
  // lookup below.
  ASSERT_EQ(r.value()[0].size, sizeof(sockaddr_in));
  sockaddr_in a{};
  // Copied out instead of cast, since a byte array need not be aligned for a sockaddr_in.
  std::memcpy(&a, r.value()[0].bytes.data(), sizeof a);
  EXPECT_EQ(a.sin_family, AF_INET);
  EXPECT_EQ(ntohs(a.sin_port), 8080);
  EXPECT_EQ(ntohl(a.sin_addr.s_addr), INADDR_LOOPBACK);

  auto six = lookup_host("::1", 1);
  ASSERT_TRUE(six);
  EXPECT_EQ(six.value()[0].size, sizeof(sockaddr_in6));

  // The top-level name "invalid" is reserved, so no DNS server should ever know this host.
  auto bad = lookup_host("name.that.does.not.exist.invalid", 1);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().empty());
}

TEST(SocketBreaker, ShutsTheConnectionDownUnlessDisarmed) {
  for (bool disarm : {false, true}) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    { SocketBreaker b(pair[0]); if (disarm) b.disarm(); }
    // Shut down: the peer reads the end at once. Disarmed: still open.
    ASSERT_EQ(::send(pair[0], "x", 1, MSG_NOSIGNAL), disarm ? 1 : -1);
    char c;
    // The open pair delivers the "x" sent above (1), the shut one reports the end (0).
    // MSG_DONTWAIT turns a missing shutdown into -1 instead of a hang.
    EXPECT_EQ(::recv(pair[1], &c, 1, MSG_DONTWAIT), disarm ? 1 : 0);
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

TEST(LocalTime, AndNotFound) {
  std::tm tm{};
  EXPECT_TRUE(local_time(0, tm));
  // Time 0 is the start of 1970 in UTC, but still 31 December 1969 in zones west of it; tm_year
  // counts from 1900.
  EXPECT_TRUE(tm.tm_year == 69 || tm.tm_year == 70);
  EXPECT_TRUE(is_not_found(std::error_code(ENOENT, std::system_category())));
  EXPECT_TRUE(is_not_found(std::error_code(ENOENT, std::generic_category())));
  EXPECT_FALSE(is_not_found(std::error_code(EACCES, std::system_category())));
}

}  // namespace
}  // namespace nebu::platform
