// TLS WebSocket connections (kept apart: this translation unit is heavy).
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "ws/tls_stream.hpp"
#include "ws/ws_core.hpp"

namespace nebu::ws {

namespace ssl = asio::ssl;
// Closing the WebSocket ends the TLS session first: the UpgradeStream's
// teardown finds the TLS stream's own.
using TlsUpgradeStream = UpgradeStream<TlsStream>;

namespace {

// Server name indication and host name verification for the handshake: a DNS
// name goes into SNI and is checked against the certificate; an IP literal is
// checked as an IP address and sent without SNI.
bool set_server_name(TlsStream& s, const std::string& name, std::string& error) {
  SSL* native = s.native_handle();
  error_code ec;
  auto ip = asio::ip::make_address(name, ec);
  if (!ec) {
    X509_VERIFY_PARAM* param = SSL_get0_param(native);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, ip.to_string().c_str()) != 1) {
      error = "invalid server name: " + name;
      return false;
    }
  } else {
    if (SSL_set_tlsext_host_name(native, name.c_str()) != 1 || SSL_set1_host(native, name.c_str()) != 1) {
      error = "invalid server name: " + name;
      return false;
    }
  }
  s.set_verify_mode(ssl::verify_peer);
  return true;
}

// OpenSSL's error of a rejected certificate reads the same for every reason;
// the verification result tells a wrong clock (expired, not yet valid) from
// an interception proxy (unknown issuer, self-signed) or a wrong host.
std::string handshake_error_text(TlsStream& s, const error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    const long result = SSL_get_verify_result(s.native_handle());
    if (result != X509_V_OK) return std::string("certificate verify failed: ") + X509_verify_cert_error_string(result);
  }
  return ec.message();
}

}  // namespace

asio::awaitable<ClientResult> client_handshake_tls(tcp::socket socket, ClientHandshake how) {
  Strand strand = rt::make_io_strand(socket.get_executor());
  auto body = [](Strand strand, tcp::socket socket, ClientHandshake how) -> asio::awaitable<ClientResult> {
    websocket::stream<TlsUpgradeStream> ws(std::move(socket), *how.tls);
    ClientResult out;
    std::string name_error;
    if (!set_server_name(ws.next_layer().next_layer(), how.server_name, name_error)) {
      HandshakeFailure f;
      f.kind = HandshakeFailure::Kind::Other;
      f.text = name_error;
      out.failure = f;
      co_return out;
    }
    auto [ec] = co_await ws.next_layer().next_layer().async_handshake(ssl::stream_base::client,
                                                                        asio::as_tuple(asio::use_awaitable));
    if (ec) {
      out.failure = classify_handshake_error(ec, 0, true);
      out.failure->text = handshake_error_text(ws.next_layer().next_layer(), ec);
      co_return out;
    }
    co_return co_await upgrade_client(strand, std::move(ws), how);
  };
  auto s = rebind_to_strand(std::move(socket), strand);
  co_return co_await rt::await_on(strand, body(strand, std::move(s), std::move(how)));
}

asio::awaitable<ServerAccept> server_accept_tls(tcp::socket socket, ssl::context& tls, AcceptDecision decide,
                                                RefusalForm form) {
  Strand strand = rt::make_io_strand(socket.get_executor());
  auto body = [](Strand strand, tcp::socket socket, ssl::context& tls, AcceptDecision decide,
                 RefusalForm form) -> asio::awaitable<ServerAccept> {
    websocket::stream<TlsUpgradeStream> ws(std::move(socket), tls);
    auto [ec] = co_await ws.next_layer().next_layer().async_handshake(ssl::stream_base::server,
                                                                        asio::as_tuple(asio::use_awaitable));
    if (ec) {
      ServerAccept out;
      out.error = ec.message();
      co_return out;
    }
    co_return co_await accept_server(strand, std::move(ws), std::move(decide), form);
  };
  auto s = rebind_to_strand(std::move(socket), strand);
  co_return co_await rt::await_on(strand, body(strand, std::move(s), tls, std::move(decide), form));
}

}  // namespace nebu::ws
