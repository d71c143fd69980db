#pragma once
// Internal to the ws module: the TLS layer beneath a wss:// WebSocket.
//
// OpenSSL runs over the TCP socket through buffers of this layer's own, so
// that one socket read or write carries many TLS records. (Asio's SSL
// stream passes everything through a 17 KiB BIO pair: every record cost a
// socket call of its own both ways, and on a fast link those calls were most
// of the TLS connection's CPU time.)
//  - Reading: one socket read fills the input buffer (up to INPUT_BYTES);
//    a read then decrypts as many records as the caller's buffers take and
//    goes back to the socket only once nothing decrypted or buffered is left.
//  - Writing: a write encrypts its whole buffer sequence (up to
//    WRITE_PLAIN_BYTES), in full-size records wherever the data allows, and
//    completes once all of that ciphertext is on the socket, so the bytes it
//    reports are plaintext that has gone out.
//  - A read can make TLS answer the peer (an alert, the refusal of a
//    renegotiation, the key update that a TLS 1.3 peer asks for): that
//    output goes out behind whatever a write has in flight, without making
//    the read wait. Answers the peer does not take are held up to
//    HELD_ANSWER_BYTES; past that the read fails.
//
// An AsyncStream as Beast's next layer wants: one read and one write may be
// outstanding at once (a WebSocket's reader and writer), handshake and
// shutdown run with no other operation outstanding. Every operation and
// every completion runs on one strand (the socket's executor and the
// handlers' are the connection's strand), so the state needs no locks.
// Errors read as Asio's SSL stream gave them: OpenSSL errors in Asio's SSL
// category, the end of TCP without a close_notify as
// `asio::ssl::error::stream_truncated`, a close_notify as `eof`.
// Renegotiation (TLS 1.2) is refused: a read must never have to wait on a
// handshake that a write is part of.
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/ssl/verify_mode.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "rt/asio.hpp"

namespace nebu::ws {

using tcp = asio::ip::tcp;

// The one error of this layer's own (all others are OpenSSL's or the
// socket's): the peer keeps making TLS answer it (refused renegotiations,
// key updates) and does not read the answers, so they would pile up here.
enum class TlsError { AnswersNotRead = 1 };
const boost::system::error_category& tls_error_category();
inline error_code make_error_code(TlsError e) { return {static_cast<int>(e), tls_error_category()}; }

}  // namespace nebu::ws

template <>
struct boost::system::is_error_code_enum<nebu::ws::TlsError> : std::true_type {};

namespace nebu::ws {

namespace tls_detail {

// Ciphertext one socket read may bring in: many full records (16 KiB and a
// few bytes each).
inline constexpr std::size_t INPUT_BYTES = 256 * 1024;
// Plaintext one write takes at most; the rest of the caller's buffers is
// left for its next write.
inline constexpr std::size_t WRITE_PLAIN_BYTES = 256 * 1024;
// Ciphertext that reads may leave waiting for the peer (TLS's answers to
// it: refused renegotiations, key updates). A peer that reads takes each
// answer off the socket at once, and an honest one asks for a handful; one
// that asks on and on without reading would otherwise grow this without
// bound, so past it the read fails with TlsError::AnswersNotRead. (2000
// refusals of 31 bytes each.)
inline constexpr std::size_t HELD_ANSWER_BYTES = 64 * 1024;

// The operations that drive TLS itself rather than moving data.
enum class Drive { Connect, Accept, Shutdown };

// What a step of TLS asks for next.
enum class Want { Nothing, Input };

// Everything of one TLS connection. Held by shared pointer: pending
// operations (and output that a read has sent on its own) keep it alive.
struct Core : std::enable_shared_from_this<Core> {
  Core(tcp::socket s, SSL_CTX* ctx);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // The space behind the buffered input for the next socket read.
  asio::mutable_buffer input_space();
  void input_arrived(std::size_t n) { in_end += n; }
  // An error of a socket read, as the TLS stream reports it.
  error_code read_error(const error_code& ec) const;

  // Decrypts into [p, p + n); stops when that is full or when more input
  // is needed (`want_input`). An error other than "more input" is returned
  // through `ec`, possibly after some bytes.
  std::size_t read_plain(unsigned char* p, std::size_t n, error_code& ec, bool& want_input);
  // Encrypts into the output; `end_plain` closes the last, short record of
  // one write.
  void put_plain(const unsigned char* p, std::size_t n, error_code& ec);
  void end_plain(error_code& ec);

  // One step of a handshake or shutdown.
  Want drive(Drive what, error_code& ec);

  // The output queued for the socket moves into the flight.
  void start_flight();
  void end_flight(const error_code& ec);
  // Sends output that a read produced, unless a writer or a flight is busy
  // (the writer sends it with its own).
  void flush_for_reader();
  // For the writes done at once: sends the queued output without waiting;
  // what the socket does not take goes out in a flight.
  void send_output_now();
  // For the reads done at once: one socket read without waiting; false with
  // would_block when nothing came, or with the read's error.
  bool socket_read_now(error_code& ec);

  tcp::socket socket;
  SSL* ssl = nullptr;
  BIO* bio = nullptr;  // owned by `ssl`

  std::unique_ptr<unsigned char[]> in;  // INPUT_BYTES, allocated at the first read
  std::size_t in_pos = 0, in_end = 0;

  std::vector<unsigned char> out;     // ciphertext queued for the socket
  std::vector<unsigned char> flight;  // ciphertext being written
  // Of those, the bytes that reads added (TLS's answers to the peer); at
  // most, where a write done at once sent part of `out`.
  std::size_t answers_queued = 0, answers_in_flight = 0;
  std::vector<unsigned char> stage;   // plaintext gathered into one record
  bool in_flight = false;
  bool writer_active = false;  // a write, handshake or shutdown owns the output
  error_code write_error;      // a failed flight: every later write fails with it
  error_code held_read_error;  // found behind plaintext that a read returned first
  asio::steady_timer flight_done;  // its waits end when a flight ends

  struct Counters {
    std::uint64_t socket_reads = 0;
    std::uint64_t socket_writes = 0;
    std::uint64_t reader_flushes = 0;  // flights started for a read's output
  } counters;
};

// Decrypts what TLS can give into `buffers`, in order. True when there is an
// answer: `done` bytes (an error found behind them is held for the next
// read), or `ec`. False when TLS needs more input first.
template <class Buffers>
bool take_plain(Core& c, const Buffers& buffers, std::size_t& done, error_code& ec) {
  if (c.held_read_error) {
    ec = std::exchange(c.held_read_error, {});
    return true;
  }
  bool want_input = false;
  error_code rec;
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
    asio::mutable_buffer b = *it;
    if (b.size() == 0) continue;
    done += c.read_plain(static_cast<unsigned char*>(b.data()), b.size(), rec, want_input);
    if (rec || want_input) break;
  }
  if (rec) {
    if (done == 0) {
      ec = rec;
      return true;
    }
    c.held_read_error = rec;
  }
  return done > 0;
}

// Encrypts up to WRITE_PLAIN_BYTES of `buffers` into the queued output;
// answers the plaintext taken (`ec` set when TLS failed).
template <class Buffers>
std::size_t encrypt_from(Core& c, const Buffers& buffers, error_code& ec) {
  std::size_t room = WRITE_PLAIN_BYTES, consumed = 0;
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && room; ++it) {
    asio::const_buffer b = *it;
    const std::size_t n = b.size() < room ? b.size() : room;
    c.put_plain(static_cast<const unsigned char*>(b.data()), n, ec);
    if (ec) return consumed;
    consumed += n;
    room -= n;
  }
  c.end_plain(ec);
  return consumed;
}

// Reads once the buffered input and TLS's own are used up.
template <class Buffers>
struct ReadOp {
  ReadOp(std::shared_ptr<Core> core, const Buffers& b) : c(std::move(core)), buffers(b) {}
  std::shared_ptr<Core> c;
  Buffers buffers;
  enum { Starting, Reading, Posted } state = Starting;
  error_code result;
  std::size_t done = 0;

  bool take() { return take_plain(*c, buffers, done, result); }

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    switch (state) {
      case Starting:
        self.reset_cancellation_state(asio::enable_total_cancellation());
        if (asio::buffer_size(buffers) == 0 || take()) {
          state = Posted;
          asio::post(std::move(self));
          return;
        }
        break;
      case Posted:
        self.complete(result, result ? 0 : done);
        return;
      case Reading:
        if (ec) {
          self.complete(c->read_error(ec), 0);
          return;
        }
        c->input_arrived(n);
        if (take()) {
          self.complete(result, result ? 0 : done);
          return;
        }
        break;
    }
    state = Reading;
    ++c->counters.socket_reads;
    c->socket.async_read_some(c->input_space(), std::move(self));
  }
};

// The writer's part: sends what is queued (its own ciphertext and any that a
// read added), waiting first for a flight that a read started.
template <class Self>
bool pump_output(Core& c, Self& self, int& state, int waiting, int flushing) {
  if (c.in_flight) {
    state = waiting;
    // A wait only for the flight: per-operation cancellation stops the
    // socket write, not this.
    c.flight_done.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(self)));
    return true;
  }
  if (!c.out.empty() && !c.write_error) {
    c.start_flight();
    state = flushing;
    asio::async_write(c.socket, asio::buffer(c.flight), std::move(self));
    return true;
  }
  return false;
}

template <class Buffers>
struct WriteOp {
  WriteOp(std::shared_ptr<Core> core, const Buffers& b) : c(std::move(core)), buffers(b) {}
  std::shared_ptr<Core> c;
  Buffers buffers;
  int state = Starting;
  error_code result;
  std::size_t consumed = 0;
  enum { Starting, Waiting, Flushing, Posted };

  void encrypt() { consumed = encrypt_from(*c, buffers, result); }

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
    switch (state) {
      case Starting:
        if (c->write_error) {
          result = c->write_error;
        } else {
          // An empty write sends nothing of its own: it waits for a flight
          // under way (and sends what is queued behind it).
          if (asio::buffer_size(buffers) != 0) encrypt();
          if (!result) {
            c->writer_active = true;
            if (pump_output(*c, self, state, Waiting, Flushing)) return;
            c->writer_active = false;
          }
        }
        state = Posted;
        asio::post(std::move(self));
        return;
      case Posted:
        self.complete(result, result ? 0 : consumed);
        return;
      case Flushing:
        c->end_flight(ec);
        if (ec) {
          c->writer_active = false;
          self.complete(ec, 0);
          return;
        }
        break;
      case Waiting:
        break;
    }
    if (pump_output(*c, self, state, Waiting, Flushing)) return;
    c->writer_active = false;
    if (c->write_error) {
      self.complete(c->write_error, 0);
      return;
    }
    self.complete(error_code{}, consumed);
  }
};

// Handshake and shutdown: steps of TLS, each one's output sent before the
// next input is read (and a read's pending output before the first step).
struct DriveOp {
  DriveOp(std::shared_ptr<Core> core, Drive w) : c(std::move(core)), what(w) {}
  std::shared_ptr<Core> c;
  Drive what;
  int state = Starting;
  bool stepped = false;
  Want want = Want::Nothing;
  error_code result;
  enum { Starting, Waiting, Flushing, Reading, Posted };

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    switch (state) {
      case Starting:
        c->writer_active = true;
        if (c->write_error) result = c->write_error;
        break;
      case Posted:
        self.complete(result);
        return;
      case Waiting:
        break;
      case Flushing:
        c->end_flight(ec);
        // An alert behind a failed step goes out as well as it can; the
        // step's error is the one that counts.
        if (ec && !result) result = ec;
        break;
      case Reading:
        if (ec) {
          result = c->read_error(ec);
          break;
        }
        c->input_arrived(n);
        stepped = false;
        break;
    }
    for (;;) {
      if (pump_output(*c, self, state, Waiting, Flushing)) return;
      if (stepped || result) break;
      want = c->drive(what, result);
      stepped = true;
    }
    if (result || want == Want::Nothing) {
      c->writer_active = false;
      if (state == Starting) {
        state = Posted;
        asio::post(std::move(self));
        return;
      }
      self.complete(result);
      return;
    }
    state = Reading;
    ++c->counters.socket_reads;
    c->socket.async_read_some(c->input_space(), std::move(self));
  }
};

template <class Token>
auto async_drive(std::shared_ptr<Core> c, Drive what, Token&& token) {
  auto& io = c->socket;
  return asio::async_compose<Token, void(error_code)>(DriveOp(std::move(c), what), token, io);
}

}  // namespace tls_detail

class TlsStream {
 public:
  using next_layer_type = tcp::socket;
  using lowest_layer_type = tcp::socket::lowest_layer_type;
  using executor_type = tcp::socket::executor_type;
  using Counters = tls_detail::Core::Counters;

  // A TLS connection over `socket` with the settings of `ctx` (which the
  // connection keeps a reference of its own to).
  TlsStream(tcp::socket socket, asio::ssl::context& ctx);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return core_->socket.get_executor(); }
  tcp::socket& next_layer() { return core_->socket; }
  const tcp::socket& next_layer() const { return core_->socket; }
  lowest_layer_type& lowest_layer() { return core_->socket.lowest_layer(); }
  SSL* native_handle() { return core_->ssl; }
  void set_verify_mode(asio::ssl::verify_mode v);

  // How often this connection went to the socket (for tests and benchmarks).
  const Counters& counters() const { return core_->counters; }
  // Ciphertext held for the peer that the socket has not taken yet.
  std::size_t held_for_peer() const { return core_->out.size() + core_->flight.size(); }

  template <class Token>
  auto async_handshake(asio::ssl::stream_base::handshake_type type, Token&& token) {
    return tls_detail::async_drive(
        core_, type == asio::ssl::stream_base::client ? tls_detail::Drive::Connect : tls_detail::Drive::Accept,
        std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(tls_detail::ReadOp<Buffers>(core_, buffers),
                                                                     token, core_->socket);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(tls_detail::WriteOp<Buffers>(core_, buffers),
                                                                     token, core_->socket);
  }

  // Sends close_notify and waits for the peer's.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return tls_detail::async_drive(core_, tls_detail::Drive::Shutdown, std::forward<Token>(token));
  }

  std::shared_ptr<tls_detail::Core> core() const { return core_; }

 private:
  std::shared_ptr<tls_detail::Core> core_;
};

namespace tls_detail {

// Closing a WebSocket over TLS: the TLS shutdown, then the TCP teardown,
// with the first error of the two (as Beast does for Asio's SSL stream).
struct TeardownOp : asio::coroutine {
  std::shared_ptr<Core> c;
  boost::beast::role_type role;
  error_code first;

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
    BOOST_ASIO_CORO_REENTER(*this) {
      self.reset_cancellation_state(asio::enable_total_cancellation());
      BOOST_ASIO_CORO_YIELD async_drive(c, Drive::Shutdown, std::move(self));
      first = ec;
      {
        using boost::beast::websocket::async_teardown;
        BOOST_ASIO_CORO_YIELD async_teardown(role, c->socket, std::move(self));
      }
      if (!first) first = ec;
      self.complete(first);
    }
  }
};

}  // namespace tls_detail

template <class Handler>
void async_teardown(boost::beast::role_type role, TlsStream& s, Handler&& handler) {
  auto core = s.core();
  auto& io = core->socket;
  asio::async_compose<Handler, void(error_code)>(tls_detail::TeardownOp{{}, std::move(core), role, {}}, handler, io);
}

// A read or write done at once when it can be, for the WebSocket layer's
// inline I/O (see UpgradeStream::try_read_some); would_block when it has to
// wait. A read is never tried while an asynchronous read is under way, nor a
// write while an asynchronous write is.
//
// A read decrypts what is buffered and, when that is not enough, reads the
// socket once without waiting.
template <class Buffers>
std::size_t try_read(TlsStream& s, const Buffers& buffers, error_code& ec) {
  ec = {};
  auto& c = *s.core();
  std::size_t done = 0;
  if (tls_detail::take_plain(c, buffers, done, ec) ||
      (c.socket_read_now(ec) && tls_detail::take_plain(c, buffers, done, ec)))
    return ec ? 0 : done;
  if (!ec) ec = asio::error::would_block;
  return 0;
}

// A write encrypts up to WRITE_PLAIN_BYTES of `buffers` and sends the output
// without waiting; what the socket does not take at once goes out in a
// flight of its own, which the next write waits for (it then answers
// would_block). The answer is the plaintext taken.
template <class Buffers>
std::size_t try_write(TlsStream& s, const Buffers& buffers, error_code& ec) {
  ec = {};
  auto& c = *s.core();
  if (c.write_error) {
    ec = c.write_error;
    return 0;
  }
  if (c.in_flight || c.writer_active) {
    ec = asio::error::would_block;
    return 0;
  }
  const std::size_t consumed = tls_detail::encrypt_from(c, buffers, ec);
  if (ec) return 0;
  c.send_output_now();
  if (c.write_error) {
    ec = c.write_error;
    return 0;
  }
  return consumed;
}

// True while ciphertext of an earlier write is still on its way to the
// socket (what a write done at once left for a flight); an empty
// async_write_some waits for it.
inline bool write_pending(TlsStream& s) { return s.core()->in_flight; }

}  // namespace nebu::ws
