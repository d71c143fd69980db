// Plain-TCP WebSocket connections.
#include "ws/ws_core.hpp"

namespace nebu::ws {

using PlainStream = UpgradeStream<tcp::socket>;

asio::awaitable<ClientResult> client_handshake_plain(tcp::socket socket, ClientHandshake how) {
  // The executor has to be read before the next statement moves the socket away. The rebound
  // socket, the upgrade coroutine and the wait for it all use this one strand.
  Strand strand = rt::make_io_strand(socket.get_executor());
  websocket::stream<PlainStream> ws(rebind_to_strand(std::move(socket), strand));
  co_return co_await rt::await_on(strand, upgrade_client(strand, std::move(ws), how));
}

asio::awaitable<ServerAccept> server_accept_plain(tcp::socket socket, AcceptDecision decide, RefusalForm form) {
  Strand strand = rt::make_io_strand(socket.get_executor());
  // With no TLS handshake to run first, the stream goes straight to the WebSocket accept.
  websocket::stream<PlainStream> ws(rebind_to_strand(std::move(socket), strand));
  co_return co_await rt::await_on(strand, accept_server(strand, std::move(ws), std::move(decide), form));
}

}  // namespace nebu::ws
