#pragma once
// The relay tunnel task of a customer session.
//
// (Interface fixed first so that the session can be built against it; the
// task itself lives in tunnel.cpp.)
#include <memory>
#include <string>
#include <string_view>

#include "net/dial_error.hpp"
#include "rt/asio.hpp"
#include "status/status.hpp"

namespace nebu::customer {

// Log target of the tunnel task.
inline constexpr std::string_view kTunnelTarget = "nebu_bridge_customer_core::tunnel";

// Keeps the relay tunnel up until `stop` is seen: dial rounds over the
// endpoints, the multiplexer in the dialer role towards 127.0.0.1 at
// `config.adb_port`, reconnects with back-off. Publishes Connected, Retrying
// and Disconnected into `status`. Ends by itself only on a stop; otherwise
// its owner cancels it at whatever wait it is in.
asio::awaitable<void> run_tunnel(TunnelConfig config, std::shared_ptr<SharedStatus> status, StopSignal stop);

// "host:port" of an endpoint URL, for the log (never the token).
std::string endpoint_label(std::string_view url);

// The code of a multiplexer ending: E-HEARTBEAT, E-WS or E-TUNNEL.
net::ErrorCode classify_tunnel_error(std::string_view text);

}  // namespace nebu::customer
