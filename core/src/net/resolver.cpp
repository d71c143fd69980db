#include "net/resolver.hpp"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>
#endif

#include <cerrno>
#include <cstring>

#include "net/io_error.hpp"
#include "rt/runtime.hpp"

namespace nebu::net {

namespace {

using tcp = asio::ip::tcp;

ResolveResult getaddrinfo_lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    std::string text = rc == EAI_SYSTEM ? errno_text(errno) : std::string(::gai_strerror(rc));
    return rt::Err("failed to lookup address information: " + text);
  }
  std::vector<tcp::endpoint> out;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    tcp::endpoint ep;
    if (ai->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    ep.resize(ai->ai_addrlen);
    out.push_back(ep);
  }
  ::freeaddrinfo(list);
  return out;
}

class SystemResolver final : public Resolver {
 public:
  explicit SystemResolver(asio::thread_pool& pool) : pool_(pool) {}

  asio::awaitable<ResolveResult> resolve(std::string host, std::uint16_t port) override {
    error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(ip, port)};
    co_return co_await rt::spawn_blocking(pool_, [host, port] { return getaddrinfo_lookup(host, port); });
  }

 private:
  asio::thread_pool& pool_;
};

}  // namespace

std::shared_ptr<Resolver> make_system_resolver(asio::thread_pool& pool) {
  return std::make_shared<SystemResolver>(pool);
}

std::shared_ptr<Resolver> default_resolver() {
  // Deliberately never destroyed: joining its threads at exit would wait for
  // the slowest lookup.
  static asio::thread_pool* pool = new asio::thread_pool(4);
  static std::shared_ptr<Resolver> resolver = make_system_resolver(*pool);
  return resolver;
}

}  // namespace nebu::net
