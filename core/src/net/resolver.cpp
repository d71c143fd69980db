/*
 * Resolves a host to TCP endpoints. Literal IP addresses are answered directly, and other names go
 * to a thread pool, so the blocking system lookup does not hold up the awaiting coroutine's
 * thread.
 */
#include "net/resolver.hpp"

#include <cstring>

#include "platform/platform.hpp"
#include "rt/runtime.hpp"

namespace nebu::net {

namespace {

using tcp = asio::ip::tcp;

ResolveResult getaddrinfo_lookup(const std::string& host, std::uint16_t port) {
  auto found = platform::lookup_host(host, port);
  if (!found) return rt::Err("failed to lookup address information: " + found.error());
  std::vector<tcp::endpoint> out;
  for (const auto& a : found.value()) {
    tcp::endpoint ep;
    // The address is copied as raw bytes, so its size is checked first to keep memcpy inside the
    // endpoint. Oversized entries are skipped, which can leave a successful but empty result.
    if (a.size > ep.capacity()) continue;
    std::memcpy(ep.data(), a.bytes.data(), a.size);
    ep.resize(a.size);
    out.push_back(ep);
  }
  return out;
}

class SystemResolver final : public Resolver {
 public:
  explicit SystemResolver(asio::thread_pool& pool) : pool_(pool) {}

  asio::awaitable<ResolveResult> resolve(std::string host, std::uint16_t port) override {
    error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(ip, port)};
    // The lambda holds its own copy of the host, as it runs on a pool thread.
    co_return co_await rt::spawn_blocking(pool_, [host, port] { return getaddrinfo_lookup(host, port); });
  }

 private:
  // Held by reference: the pool must outlive this resolver.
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
  // Shared by all callers, so with four threads a fifth simultaneous lookup waits its turn.
  static std::shared_ptr<Resolver> resolver = make_system_resolver(*pool);
  return resolver;
}

}  // namespace nebu::net
