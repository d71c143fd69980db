/*
 * Runs OpenSSL against memory instead of the socket: the BIO callbacks take ciphertext from `in`
 * and append it to `out`, and separate steps move those buffers over TCP. Input goes from
 * `input_space` through a socket read and `input_arrived` to `read_plain`. Output goes from
 * `put_plain` and `end_plain` into `out`, then leaves by `start_flight` or `send_output_now`.
 * `out` keeps collecting while `flight` is being written, so the two may be swapped only when no
 * flight is under way.
 */
#include "ws/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace nebu::ws {

const boost::system::error_category& tls_error_category() {
  struct Category final : boost::system::error_category {
    const char* name() const noexcept override { return "nebu.tls"; }
    std::string message(int) const override {
      return "the TLS peer keeps asking for answers (renegotiation, key update) and does not read them";
    }
  };
  // Boost compares categories without an id by address, so every caller has to get this one
  // instance.
  static const Category category;
  return category;
}

namespace tls_detail {

namespace {

// The largest plaintext of one TLS record: a write gathers small buffers up
// to this, so that a frame header does not cost a record of its own.
constexpr std::size_t RECORD_PLAIN_BYTES = SSL3_RT_MAX_PLAIN_LENGTH;

// The BIO between OpenSSL and the connection's buffers: reads take from the
// buffered input (and ask to be retried when it is used up), writes append
// to the queued output and never refuse.
int bio_write(BIO* b, const char* data, std::size_t n, std::size_t* written) {
  BIO_clear_retry_flags(b);
  auto* c = static_cast<Core*>(BIO_get_data(b));
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  c->out.insert(c->out.end(), p, p + n);
  *written = n;
  return 1;
}

int bio_read(BIO* b, char* data, std::size_t n, std::size_t* read) {
  BIO_clear_retry_flags(b);
  auto* c = static_cast<Core*>(BIO_get_data(b));
  const std::size_t have = c->in_end - c->in_pos;
  if (have == 0) {
    // The retry flag is what makes SSL_get_error answer SSL_ERROR_WANT_READ; without it an empty
    // buffer would look like a failed or ended transport.
    BIO_set_retry_read(b);
    *read = 0;
    return 0;
  }
  // A short read is fine: with 5 bytes buffered and 16 asked for, OpenSSL gets 5, calls again and
  // then meets the retry above.
  const std::size_t k = std::min(have, n);
  std::memcpy(data, c->in.get() + c->in_pos, k);
  c->in_pos += k;
  *read = k;
  return 1;
}

long bio_ctrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    // OpenSSL flushes the BIO during a handshake and takes a result of 0 as failure, so this has
    // to answer 1 although there is nothing to do.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING: {
      auto* c = static_cast<Core*>(BIO_get_data(b));
      return static_cast<long>(c->in_end - c->in_pos);
    }
    default:
      return 0;
  }
}

int bio_create(BIO* b) {
  // OpenSSL refuses to read or write a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

// Frees nothing, since the BIO's data pointer is the Core that itself owns the BIO through `ssl`.
int bio_destroy(BIO*) { return 1; }

const BIO_METHOD* bio_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nebu tls buffers");
    if (!m) throw std::bad_alloc();
    BIO_meth_set_write_ex(m, bio_write);
    BIO_meth_set_read_ex(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    BIO_meth_set_destroy(m, bio_destroy);
    return m;
  }();
  return method;
}

// Takes the oldest entry off this thread's error queue. Callers clear the queue before each TLS
// call, so that an entry left by another connection is not reported here.
error_code last_ssl_error() {
  return error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
}

// The error of a failed OpenSSL call, as Asio's SSL stream names it.
error_code ssl_error(SSL* ssl, int ret) {
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_SSL:
      return last_ssl_error();
    case SSL_ERROR_SYSCALL: {
      const auto e = ERR_get_error();
      if (e == 0) return asio::ssl::error::unspecified_system_error;
      return error_code(static_cast<int>(e), asio::error::get_ssl_category());
    }
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;
    default:
      return asio::ssl::error::unexpected_result;
  }
}

}  // namespace

Core::Core(tcp::socket s, SSL_CTX* ctx) : socket(std::move(s)), flight_done(socket.get_executor()) {
  // The timer never expires by itself; `end_flight` cancels it to wake a waiting writer.
  flight_done.expires_at(asio::steady_timer::time_point::max());
  ssl = SSL_new(ctx);
  if (!ssl) throw boost::system::system_error(last_ssl_error(), "SSL_new");
  bio = BIO_new(bio_method());
  if (!bio) {
    // The destructor does not run when a constructor throws, so `ssl` is freed by hand.
    SSL_free(ssl);
    throw boost::system::system_error(last_ssl_error(), "BIO_new");
  }
  BIO_set_data(bio, this);
  // Passing the same BIO for both directions hands over its single reference, so SSL_free in the
  // destructor releases it too.
  SSL_set_bio(ssl, bio, bio);
  SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION);
}

Core::~Core() { SSL_free(ssl); }

asio::mutable_buffer Core::input_space() {
  if (!in) in = std::make_unique<unsigned char[]>(INPUT_BYTES);
  if (in_pos == in_end) {
    in_pos = in_end = 0;
  } else if (in_pos > 0) {
    // Moves unread bytes to the front so that the free space is one piece: with in_pos 100 and
    // in_end 130, 30 bytes move and INPUT_BYTES - 30 are free. The ranges may overlap, hence
    // memmove.
    std::memmove(in.get(), in.get() + in_pos, in_end - in_pos);
    in_end -= in_pos;
    in_pos = 0;
  }
  return asio::buffer(in.get() + in_end, INPUT_BYTES - in_end);
}

error_code Core::read_error(const error_code& ec) const {
  if (ec != asio::error::eof) return ec;
  // Only a close_notify ends a TLS stream; TCP ending first may have cut it.
  if (in_pos != in_end || (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) == 0)
    return asio::ssl::error::stream_truncated;
  return ec;
}

std::size_t Core::read_plain(unsigned char* p, std::size_t n, error_code& ec, bool& want_input) {
  const std::size_t queued_before = out.size();
  std::size_t got = 0;
  // One SSL_read_ex call gives at most one record's plaintext, so the loop goes on until the
  // caller's space is full or input runs out.
  while (got < n) {
    ERR_clear_error();
    std::size_t r = 0;
    if (SSL_read_ex(ssl, p + got, n - got, &r) == 1) {
      got += r;
      continue;
    }
    if (SSL_get_error(ssl, 0) == SSL_ERROR_WANT_READ)
      want_input = true;
    else
      ec = ssl_error(ssl, 0);
    break;
  }
  // A record that TLS answers (an alert, a renegotiation refused) has
  // queued output.
  answers_queued += out.size() - queued_before;
  if (!out.empty()) flush_for_reader();
  // Counts answers in both buffers, since moving them into a flight does not mean the peer took
  // them: 40000 in flight and 30000 queued exceed 65536. An error already found takes precedence.
  if (answers_queued + answers_in_flight > HELD_ANSWER_BYTES && !ec) {
    ec = TlsError::AnswersNotRead;
    want_input = false;
  }
  return got;
}

void Core::put_plain(const unsigned char* p, std::size_t n, error_code& ec) {
  auto write = [&](const unsigned char* data, std::size_t len) {
    ERR_clear_error();
    std::size_t written = 0;
    if (SSL_write_ex(ssl, data, len, &written) != 1) {
      ec = ssl_error(ssl, 0);
      return false;
    }
    return true;
  };
  while (n > 0) {
    if (stage.empty() && n >= RECORD_PLAIN_BYTES) {
      // Whole records straight from the caller's buffer.
      const std::size_t k = n - n % RECORD_PLAIN_BYTES;
      if (!write(p, k)) return;
      p += k;
      n -= k;
      continue;
    }
    const std::size_t k = std::min(n, RECORD_PLAIN_BYTES - stage.size());
    stage.insert(stage.end(), p, p + k);
    p += k;
    n -= k;
    if (stage.size() == RECORD_PLAIN_BYTES) {
      const bool ok = write(stage.data(), stage.size());
      // Cleared on failure too: `encrypt_from` then skips `end_plain`, and leftover plaintext
      // would lead the next write.
      stage.clear();
      if (!ok) return;
    }
  }
}

void Core::end_plain(error_code& ec) {
  if (stage.empty()) return;
  ERR_clear_error();
  std::size_t written = 0;
  if (SSL_write_ex(ssl, stage.data(), stage.size(), &written) != 1) ec = ssl_error(ssl, 0);
  stage.clear();
}

Want Core::drive(Drive what, error_code& ec) {
  ERR_clear_error();
  int r = 0;
  switch (what) {
    case Drive::Connect:
      r = SSL_connect(ssl);
      break;
    case Drive::Accept:
      r = SSL_accept(ssl);
      break;
    case Drive::Shutdown:
      // The second call waits for the peer's close_notify.
      r = SSL_shutdown(ssl);
      if (r == 0) r = SSL_shutdown(ssl);
      break;
  }
  if (r == 1) return Want::Nothing;
  if (SSL_get_error(ssl, r) == SSL_ERROR_WANT_READ) return Want::Input;
  // A failed step also answers Nothing, so the caller has to check `ec` first. It may have queued
  // an alert in `out`, which DriveOp still sends.
  ec = ssl_error(ssl, r);
  return Want::Nothing;
}

void Core::start_flight() {
  // Needs `flight` empty, as `end_flight` leaves it. From here its memory belongs to the socket
  // write and must stay untouched until that completes.
  std::swap(out, flight);
  answers_in_flight = std::exchange(answers_queued, 0);
  in_flight = true;
  ++counters.socket_writes;
}

void Core::end_flight(const error_code& ec) {
  in_flight = false;
  flight.clear();
  answers_in_flight = 0;
  if (ec && !write_error) write_error = ec;
  // Comes last, after the flight's state is settled; woken writers look at `in_flight` and
  // `write_error` again.
  flight_done.cancel();
}

void Core::flush_for_reader() {
  if (in_flight || writer_active || write_error || out.empty()) return;
  start_flight();
  ++counters.reader_flushes;
  // The captured pointer keeps the buffer alive during the write. On completion, output queued
  // meanwhile gets a flight of its own, unless a writer is active and will send it.
  asio::async_write(socket, asio::buffer(flight), [self = shared_from_this()](error_code ec, std::size_t) {
    self->end_flight(ec);
    self->flush_for_reader();
  });
}

// Must not be called during a flight, because the swap below would disturb the buffer being
// written; `try_write` checks this first.
void Core::send_output_now() {
  if (out.empty()) return;
  error_code ec;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  // (A socket that cannot be made non-blocking gets it all in a flight.)
  if (ec) ec = asio::error::would_block;
  std::size_t sent = 0;
  while (!ec && sent < out.size()) sent += socket.write_some(asio::buffer(out.data() + sent, out.size() - sent), ec);
  ++counters.socket_writes;
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    out.clear();
    answers_queued = 0;
    if (!write_error) write_error = ec;
    return;
  }
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(sent));
  // Which bytes went out is not tracked, so this is an upper bound: with 31 answer bytes queued
  // and 10 bytes of `out` left, it becomes 10.
  answers_queued = std::min(answers_queued, out.size());
  if (out.empty()) return;
  // The rest waits for room in the socket; writes after this one wait for it.
  std::swap(out, flight);
  answers_in_flight = std::exchange(answers_queued, 0);
  in_flight = true;
  asio::async_write(socket, asio::buffer(flight), [self = shared_from_this()](error_code ec, std::size_t) {
    self->end_flight(ec);
    self->flush_for_reader();
  });
}

bool Core::socket_read_now(error_code& ec) {
  ec = {};
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  if (ec) {
    ec = asio::error::would_block;  // every read goes through the reactor
    return false;
  }
  const std::size_t n = socket.read_some(input_space(), ec);
  if (ec) {
    // would_block and try_again pass through unchanged, telling the caller to wait rather than
    // that the stream failed.
    if (ec != asio::error::would_block && ec != asio::error::try_again) ec = read_error(ec);
    return false;
  }
  ++counters.socket_reads;
  input_arrived(n);
  return true;
}

}  // namespace tls_detail

TlsStream::TlsStream(tcp::socket socket, asio::ssl::context& ctx)
    : core_(std::make_shared<tls_detail::Core>(std::move(socket), ctx.native_handle())) {}

TlsStream::~TlsStream() {
  // Output that a read queued may still be in flight, holding the
  // connection: it ends with the socket.
  error_code ignored;
  core_->socket.close(ignored);
}

void TlsStream::set_verify_mode(asio::ssl::verify_mode v) {
  // SSL_set_verify takes mode and callback together, so the current callback is handed back to
  // keep it.
  SSL_set_verify(core_->ssl, v, SSL_get_verify_callback(core_->ssl));
}

}  // namespace nebu::ws
