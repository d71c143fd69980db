#pragma once
// One dial round over a tunnel's relay endpoints.
//
// Endpoint i is dialled (`net::connect_relay`) in a task of its own, started
// `spacing` after the start of endpoint i - 1, in the pool's order; a failure
// does not bring the next start forward. The first dial that opens a
// WebSocket wins the round: every other task of the round is cancelled, which
// closes whatever connection it holds, and a connection that another task
// opened in the same moment is closed unused. Endpoints not started by then
// are never started. When every started dial has failed and none is left,
// the round has failed with the failures in the order in which they came.
//
// The round has no limit of its own: each dial ends by its overall limit.
// It does not watch the session's stop signal either; cancelling the await
// cancels every task of the round.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/dial.hpp"
#include "net/dial_error.hpp"
#include "net/resolver.hpp"
#include "rt/asio.hpp"
#include "ws/ws.hpp"

namespace nebu::customer {

// Between the starts of two endpoints of a round: a first endpoint that
// answers quickly is the only one dialled, one that hangs delays the next by
// this much at most.
inline constexpr std::chrono::milliseconds kEndpointSpacing{250};

struct RoundWin {
  std::size_t position = 0;  // in the round's list of endpoints
  ws::WsPtr connection;      // open, nothing read or written yet
  // From the start of the endpoint's task to its end.
  std::chrono::nanoseconds dial_time{0};
};

struct RoundFailure {
  std::size_t position = 0;
  net::DialError error;
};

struct RoundEnd {
  std::optional<RoundWin> win;
  // Without a win: every failure, in the order in which they came (empty
  // for an empty list of endpoints). With a win: empty.
  std::vector<RoundFailure> failures;
};

struct DialRoundOptions {
  std::optional<std::filesystem::path> extra_ca;
  net::DialTimeouts timeouts;
  std::shared_ptr<net::Resolver> resolver;  // null: the system's
  std::chrono::nanoseconds spacing = kEndpointSpacing;
};

asio::awaitable<RoundEnd> dial_round(std::vector<std::string> urls, DialRoundOptions options);

}  // namespace nebu::customer
