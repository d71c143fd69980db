#pragma once
// Internal to the ws module: the connection core shared by the plain and the
// TLS build of the Beast stream. Included only by the ws .cpp files.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>

#include "platform/platform.hpp"
#include "rt/hop.hpp"
#include "rt/queue.hpp"
#include "rt/strand.hpp"
#include "ws/upgrade_stream.hpp"
#include "ws/ws.hpp"

namespace nebu::ws {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Strand = rt::IoStrand;

// Pings and pongs queued beyond this many waiting messages are dropped: they
// only tell that the link is alive, which the waiting messages tell as well.
inline constexpr std::size_t MAX_QUEUED_CONTROL = 64;

// The first reservation of a message buffer: a tunnel Data frame with a full
// 32 KiB payload and its header fits.
inline constexpr std::size_t READ_RESERVE_BYTES = 32 * 1024 + 64;

class WsConnection::Core : public std::enable_shared_from_this<WsConnection::Core> {
 public:
  explicit Core(Strand s) : strand(std::move(s)) {}
  virtual ~Core() = default;

  Strand strand;
  rt::Sender<WsMessage> tx;  // used by the reader and the control callback, on the strand
  // Held while the intake runs, so that replacing it waits for a running take.
  std::mutex intake_m;
  std::shared_ptr<WsIntake> intake;

  // On the strand: offers a binary message to the intake when nothing queued
  // is ahead of it (only this strand queues messages, so that stays true).
  bool offer_to_intake(WsMessage& m) {
    if (tx.size() != 0) return false;
    std::lock_guard lk(intake_m);
    return intake && intake->take(m);
  }

  // All of these run on the strand.
  virtual asio::awaitable<error_code> write_binary(rt::ByteBuffer m, Flush flush) = 0;
  virtual asio::awaitable<error_code> flush() = 0;
  virtual asio::awaitable<error_code> write_text(std::string m) = 0;
  virtual asio::awaitable<error_code> write_ping(std::string payload) = 0;
  virtual asio::awaitable<error_code> write_pong(std::string payload) = 0;
  virtual asio::awaitable<error_code> write_close(std::uint16_t code, std::string reason) = 0;
  virtual void close_lowest() = 0;
  virtual void set_cork(bool on) = 0;
  virtual asio::awaitable<void> read_loop() = 0;
};

// Moves a connected socket onto a strand of its own executor, so that every
// operation of the connection and its intermediate handlers run there.
inline tcp::socket rebind_to_strand(tcp::socket socket, const Strand& strand) {
  auto protocol = socket.local_endpoint().protocol();
  auto fd = socket.release();
  return tcp::socket(strand, protocol, fd);
}

// The limits of the relay connection on a Beast stream.
template <class WsStream>
void apply_settings_common(WsStream& ws) {
  ws.read_message_max(MAX_MESSAGE_BYTES);
  ws.write_buffer_bytes(WRITE_BUFFER_BYTES);
  ws.auto_fragment(false);
}

// Classifies an error of the client opening handshake.
HandshakeFailure classify_handshake_error(const error_code& ec, unsigned http_status, bool in_tls_handshake);

// How a client opening handshake ended, from Beast's result and from
// what the transport saw of the answer: a status other than 101 is a
// refusal, whatever Beast made of the body it was not given.
HandshakeFailure classify_answer(const error_code& ec, const AnswerHead& head, unsigned beast_status);

template <class Stream>
class CoreImpl final : public WsConnection::Core {
 public:
  CoreImpl(Strand s, websocket::stream<Stream> ws) : Core(std::move(s)), ws_(std::move(ws)) {}

  void start_reader(rt::Sender<WsMessage> sender) {
    tx = std::move(sender);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::close || !tx || tx.size() >= MAX_QUEUED_CONTROL) return;
      WsMessage m;
      m.kind = kind == websocket::frame_type::ping ? WsMessage::Kind::Ping : WsMessage::Kind::Pong;
      m.data.assign(payload.begin(), payload.end());
      tx.force_send(std::move(m));
    });
    auto self = std::static_pointer_cast<CoreImpl>(shared_from_this());
    asio::co_spawn(strand, [self]() -> asio::awaitable<void> { co_await self->read_loop(); }, asio::detached);
  }

  asio::awaitable<void> read_loop() override {
    for (;;) {
      // Room for a whole tunnel frame up front: Beast grows the buffer in
      // steps (the first one 1536 bytes), and each step would move what was
      // read so far.
      rt::ByteBuffer storage;
      storage.reserve(READ_RESERVE_BYTES);
      auto buf = asio::dynamic_buffer(storage, MAX_MESSAGE_BYTES);
      auto [ec, n] = co_await ws_.async_read(buf, asio::as_tuple(asio::use_awaitable));
      (void)n;
      WsMessage m;
      if (!ec) {
        m.kind = ws_.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
        // A small message does not keep the whole reservation while it waits in queues.
        if (storage.size() < storage.capacity() / 4) storage.shrink_to_fit();
        m.data = std::move(storage);
        if (m.kind == WsMessage::Kind::Binary && offer_to_intake(m)) continue;
        if (!co_await tx.send(std::move(m))) break;
        continue;
      }
      if (ec == websocket::error::closed) {
        m.kind = WsMessage::Kind::Close;
        const auto& r = ws_.reason();
        if (r.code != websocket::close_code::none) m.close = CloseFrame{static_cast<std::uint16_t>(r.code), std::string(r.reason.data(), r.reason.size())};
      } else if (ec == asio::error::eof || ec == http::error::end_of_stream) {
        m.kind = WsMessage::Kind::End;
      } else {
        m.kind = WsMessage::Kind::Error;
        m.error = ec.message();
      }
      tx.force_send(std::move(m));
      break;
    }
    ws_.control_callback();
    tx.reset();
  }

  asio::awaitable<error_code> flush() override { co_return error_code{}; }
  asio::awaitable<error_code> write_binary(rt::ByteBuffer m, Flush) override {
    ws_.binary(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(m), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
  }
  asio::awaitable<error_code> write_text(std::string m) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(m), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
  }
  asio::awaitable<error_code> write_ping(std::string payload) override {
    websocket::ping_data d(payload.substr(0, 125));
    auto [ec] = co_await ws_.async_ping(d, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  asio::awaitable<error_code> write_pong(std::string payload) override {
    websocket::ping_data d(payload.substr(0, 125));
    auto [ec] = co_await ws_.async_pong(d, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  asio::awaitable<error_code> write_close(std::uint16_t code, std::string reason) override {
    websocket::close_reason r(static_cast<websocket::close_code>(code), beast::string_view(reason.data(), std::min<std::size_t>(reason.size(), 123)));
    auto [ec] = co_await ws_.async_close(r, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  void set_cork(bool on) override {
    platform::set_tcp_cork(static_cast<std::intptr_t>(beast::get_lowest_layer(ws_).native_handle()), on);
  }
  void close_lowest() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close(ignored);
  }

 private:
  websocket::stream<Stream> ws_;
};

// Wraps an open Beast stream into a connection and starts its reader.
template <class Stream>
WsPtr make_connection(Strand strand, websocket::stream<Stream> ws) {
  auto core = std::make_shared<CoreImpl<Stream>>(strand, std::move(ws));
  auto [tx, rx] = rt::make_queue<WsMessage>(1);
  auto conn = std::make_shared<WsConnection>(core);
  core->start_reader(std::move(tx));
  conn->attach_receiver(std::move(rx));
  return conn;
}

// The client handshake on an already open next layer (an UpgradeStream over
// the plain socket or the TLS stream).
template <class Stream>
asio::awaitable<ClientResult> upgrade_client(Strand strand, websocket::stream<Stream> ws, const ClientHandshake& how) {
  apply_settings_common(ws);
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    // The request carries only the headers of the standard opening handshake,
    // with the header values in their usual spelling.
    req.erase(http::field::user_agent);
    req.set(http::field::connection, "Upgrade");
  }));
  websocket::response_type res;
  ws.next_layer().watch_answer();
  auto [ec] = co_await ws.async_handshake(res, how.host, how.target, asio::as_tuple(asio::use_awaitable));
  ClientResult out;
  const AnswerHead& head = ws.next_layer().answer();
  // Beast pre-fills the response with 500: the status is the server's only
  // when a whole answer was read (success, or a WebSocket-level refusal or
  // violation found in it), not after an I/O or HTTP parse error.
  unsigned beast_status = 0;
  if (!ec || ec.category() == make_error_code(websocket::error::upgrade_declined).category())
    beast_status = res.result_int();
  if (ec || (head.status && *head.status != 101)) {
    out.failure = classify_answer(ec, head, beast_status);
    out.http_status = out.failure->http_status.value_or(beast_status);
    co_return out;
  }
  out.http_status = beast_status;
  out.connection = make_connection(std::move(strand), std::move(ws));
  co_return out;
}

// The server side: reads the request, decides, then accepts or refuses.
template <class Stream>
asio::awaitable<ServerAccept> accept_server(Strand strand, websocket::stream<Stream> ws, AcceptDecision decide,
                                            RefusalForm form) {
  ServerAccept out;
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  auto [ec, n] = co_await http::async_read(ws.next_layer(), buffer, req, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) {
    out.error = ec.message();
    co_return out;
  }
  out.request = ServerRequest{std::string(req.target())};
  unsigned status = websocket::is_upgrade(req) ? decide(std::string(req.target())) : 400;
  if (status != 101 && form == RefusalForm::OpenEnded) {
    const auto reason = http::obsolete_reason(static_cast<http::status>(status));
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason.data(), reason.size()) +
                       "\r\nContent-Type: text/plain\r\n\r\nrefused; the rest of this text never comes";
    auto [wec, wn] = co_await asio::async_write(ws.next_layer(), asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    (void)wn;
    // Held open until the client lets go (or the connection is dropped).
    std::string sink;
    auto [rec, rn] = co_await asio::async_read(ws.next_layer(), asio::dynamic_buffer(sink, 65536),
                                               asio::as_tuple(asio::use_awaitable));
    (void)rec;
    (void)rn;
    out.error = wec ? wec.message() : "refused with status " + std::to_string(status);
    co_return out;
  }
  if (status != 101) {
    http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
    res.set(http::field::content_type, "text/plain");
    res.body() = "refused";
    res.prepare_payload();
    res.keep_alive(false);
    auto [wec, wn] = co_await http::async_write(ws.next_layer(), res, asio::as_tuple(asio::use_awaitable));
    (void)wn;
    out.error = wec ? wec.message() : "refused with status " + std::to_string(status);
    co_return out;
  }
  apply_settings_common(ws);
  auto [aec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (aec) {
    out.error = aec.message();
    co_return out;
  }
  out.connection = make_connection(std::move(strand), std::move(ws));
  co_return out;
}

}  // namespace nebu::ws
