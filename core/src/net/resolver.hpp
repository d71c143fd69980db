#pragma once
// Name resolution for the dial. The system resolver answers an IP literal at
// once and hands any other name to getaddrinfo on a pool for blocking work.
// Tests put their own Resolver in its place (one that hangs or fails).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rt/asio.hpp"
#include "rt/result.hpp"

namespace nebu::net {

// The addresses in the resolver's order, or the resolver's error text.
using ResolveResult = rt::Result<std::vector<asio::ip::tcp::endpoint>, std::string>;

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The dial does not cancel this: a resolution it gave up on runs to its
  // own end and its answer is dropped.
  virtual asio::awaitable<ResolveResult> resolve(std::string host, std::uint16_t port) = 0;
};

// getaddrinfo on `pool` (which must outlive the resolver and its calls).
std::shared_ptr<Resolver> make_system_resolver(asio::thread_pool& pool);

// The system resolver on a pool of the process's own, made at first use and
// kept for the life of the process (a lookup stuck in the system resolver
// must not hold up the exit).
std::shared_ptr<Resolver> default_resolver();

}  // namespace nebu::net
