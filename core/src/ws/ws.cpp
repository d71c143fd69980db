/*
 * Moves sends on a connection onto the strand of its shared core, takes received messages from a
 * queue, and sorts failed client handshakes into kinds. Each send and the close hold their own
 * reference to the core, so it outlives the connection object while they are under way. For a
 * failed upgrade, classify_answer first judges what the transport saw of the answer and leaves the
 * rest to classify_handshake_error. The entry points at the end pick the plain or the TLS variant
 * by whether a context was given.
 */
#include "ws/ws.hpp"

#include <utility>

#include <boost/asio/ssl/error.hpp>

#include "ws/ws_core.hpp"

namespace nebu::ws {

std::string close_frame_debug(const std::optional<CloseFrame>& f) {
  if (!f) return "None";
  std::string reason = "\"";
  for (char c : f->reason) {
    // Quotes and backslashes get a backslash, other characters go in unchanged: code 1000 with the
    // reason a"b gives Some(CloseFrame { code: 1000, reason: "a\"b" }).
    if (c == '"' || c == '\\') reason += '\\';
    reason += c;
  }
  reason += '"';
  return "Some(CloseFrame { code: " + std::to_string(f->code) + ", reason: " + reason + " })";
}

WsConnection::WsConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// The close is only posted here; the posted handler's own reference keeps the core alive until it
// has run.
WsConnection::~WsConnection() {
  rx_.reset();
  close_transport();
}

std::optional<WsMessage> WsConnection::try_receive() {
  WsMessage m;
  switch (rx_.try_recv(m)) {
    case rt::TryRecv::Value: return m;
    case rt::TryRecv::Empty: return std::nullopt;
    case rt::TryRecv::Closed: break;
  }
  // A closed queue stays distinct from an empty one: nullopt means wait and try again, End means
  // nothing more will come.
  WsMessage end;
  end.kind = WsMessage::Kind::End;
  return end;
}

asio::awaitable<void> WsConnection::wait_ready() { co_await rx_.wait_ready(); }

asio::awaitable<WsMessage> WsConnection::receive() {
  for (;;) {
    if (auto m = try_receive()) co_return std::move(*m);
    co_await wait_ready();
  }
}

namespace {
// Awaits directly when already on the strand, which saves a hop. The operations capture the
// caller's locals by reference; that holds because the calling coroutine's frame lives until this
// await ends.
template <class Op>
asio::awaitable<error_code> on_strand(const std::shared_ptr<WsConnection::Core>& core, Op op) {
  if (core->strand.running_in_this_thread()) co_return co_await op();
  co_return co_await rt::await_on(core->strand, op());
}
}  // namespace

asio::awaitable<error_code> WsConnection::send_binary(rt::ByteBuffer message, Flush flush) {
  auto core = core_;
  co_return co_await on_strand(core, [&core, &message, flush] { return core->write_binary(std::move(message), flush); });
}
asio::awaitable<error_code> WsConnection::flush() {
  auto core = core_;
  co_return co_await on_strand(core, [&core] { return core->flush(); });
}

asio::awaitable<error_code> WsConnection::send_text(std::string message) {
  auto core = core_;
  co_return co_await on_strand(core, [&core, &message] { return core->write_text(std::move(message)); });
}

asio::awaitable<error_code> WsConnection::send_ping(std::string payload) {
  auto core = core_;
  co_return co_await on_strand(core, [&core, &payload] { return core->write_ping(std::move(payload)); });
}

asio::awaitable<error_code> WsConnection::send_pong(std::string payload) {
  auto core = core_;
  co_return co_await on_strand(core, [&core, &payload] { return core->write_pong(std::move(payload)); });
}

asio::awaitable<error_code> WsConnection::send_close(std::uint16_t code, std::string reason) {
  auto core = core_;
  co_return co_await on_strand(core, [&core, code, &reason] { return core->write_close(code, std::move(reason)); });
}

void WsConnection::close_transport() {
  auto core = core_;
  if (!core) return;
  asio::post(core->strand, [core] { core->close_lowest(); });
}

// Unlike the sends, this and socket_handle call the core directly without hopping to the strand.
void WsConnection::set_cork(bool on) { core_->set_cork(on); }
std::intptr_t WsConnection::socket_handle() const { return core_->socket_handle(); }

void WsConnection::set_intake(std::shared_ptr<WsIntake> intake) {
  // Declared before the guard because locals are destroyed in reverse order: the mutex is released
  // before the old intake's destructor can run.
  std::shared_ptr<WsIntake> old;
  std::lock_guard lk(core_->intake_m);
  old = std::exchange(core_->intake, std::move(intake));
  // `old` goes after the lock: it may be the intake's last reference.
}

asio::any_io_executor WsConnection::executor() const { return core_->strand; }

// The order of the checks decides the result, since several codes fit more than one of them.
// During the TLS handshake even an end of stream counts as Io.
HandshakeFailure classify_handshake_error(const error_code& ec, unsigned http_status, bool in_tls_handshake) {
  HandshakeFailure f;
  f.text = ec.message();
  if (in_tls_handshake || ec.category() == asio::error::get_ssl_category() ||
      ec.category() == asio::ssl::error::get_stream_category()) {
    f.kind = HandshakeFailure::Kind::Io;
    return f;
  }
  // Must come before the handshake_failed condition, which this code also matches and which would
  // make it Protocol.
  if (ec == websocket::error::upgrade_declined) {
    f.kind = HandshakeFailure::Kind::Refused;
    f.http_status = static_cast<std::uint16_t>(http_status);
    return f;
  }
  if (ec == http::error::header_limit) {
    f.kind = HandshakeFailure::Kind::TooManyHeaders;
    return f;
  }
  if (ec == websocket::condition::handshake_failed || ec == websocket::condition::protocol_violation) {
    f.kind = HandshakeFailure::Kind::Protocol;
    return f;
  }
  // Tested before the category checks below: asio's eof belongs to the misc category and would
  // otherwise become Io.
  if (ec == asio::error::eof || ec == http::error::end_of_stream || ec == http::error::partial_message) {
    f.kind = HandshakeFailure::Kind::Other;
    f.text = "Connection closed: " + ec.message();
    return f;
  }
  // Beast's HTTP category is obtained through one of its codes.
  if (ec.category() == make_error_code(http::error::end_of_stream).category()) {
    f.kind = HandshakeFailure::Kind::Other;  // malformed HTTP answer
    return f;
  }
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category() ||
      ec.category() == asio::error::get_misc_category() || ec.category() == asio::error::get_netdb_category()) {
    f.kind = HandshakeFailure::Kind::Io;
    return f;
  }
  f.kind = HandshakeFailure::Kind::Other;
  return f;
}

HandshakeFailure classify_answer(const error_code& ec, const AnswerHead& head, unsigned beast_status) {
  HandshakeFailure f;
  f.text = ec ? ec.message() : std::string("upgrade declined");
  // Comes first because the transport fails such a read with header_limit, which would otherwise
  // be classified as TooManyHeaders. The size is what had been read by then: 8192 bytes without an
  // end pass, and 100 more give 8292.
  if (head.too_long) {
    f.kind = HandshakeFailure::Kind::MessageTooLong;
    f.size = head.size;
    f.limit = MAX_ANSWER_HEADER_BYTES;
    return f;
  }
  // The transport reports this as bad_field, which on its own would end up as Other.
  if (!head.unoffered.empty()) {
    f.kind = HandshakeFailure::Kind::Protocol;
    f.text = "the upgrade answer takes up what the request never offered (" + head.unoffered + ")";
    return f;
  }
  // The status outranks the error code: a 403 without a Content-Length can end in a read error,
  // yet it is still Refused with 403.
  if (head.status && *head.status != 101) {
    f.kind = HandshakeFailure::Kind::Refused;
    f.http_status = static_cast<std::uint16_t>(*head.status);
    return f;
  }
  return classify_handshake_error(ec, beast_status, false);
}

}  // namespace nebu::ws

namespace nebu::ws {

asio::awaitable<ClientResult> client_handshake_plain(tcp::socket socket, ClientHandshake how);
asio::awaitable<ClientResult> client_handshake_tls(tcp::socket socket, ClientHandshake how);
asio::awaitable<ServerAccept> server_accept_plain(tcp::socket socket, AcceptDecision decide, RefusalForm form);
asio::awaitable<ServerAccept> server_accept_tls(tcp::socket socket, asio::ssl::context& tls, AcceptDecision decide,
                                                RefusalForm form);

// The context is passed on as a bare pointer, so it must outlive the handshake.
asio::awaitable<ClientResult> client_handshake(tcp::socket socket, ClientHandshake how) {
  if (how.tls) co_return co_await client_handshake_tls(std::move(socket), std::move(how));
  co_return co_await client_handshake_plain(std::move(socket), std::move(how));
}

asio::awaitable<ServerAccept> server_accept(tcp::socket socket, asio::ssl::context* tls, AcceptDecision decide,
                                            RefusalForm form) {
  if (tls) co_return co_await server_accept_tls(std::move(socket), *tls, std::move(decide), form);
  co_return co_await server_accept_plain(std::move(socket), std::move(decide), form);
}

}  // namespace nebu::ws
