#pragma once
// Internal to the ws module: the connection core shared by the plain and the
// TLS build of the Beast stream. Included only by the ws .cpp files.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/detail/frame.hpp>
#include <boost/beast/websocket/detail/utf8_checker.hpp>
#include <cstring>
#include <mutex>
#include <array>
#include <random>

#include "platform/platform.hpp"
#include "rt/hop.hpp"
#include "rt/queue.hpp"
#include "rt/strand.hpp"
#include "ws/mask.hpp"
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
  virtual std::intptr_t socket_handle() = 0;
  virtual asio::awaitable<void> read_loop() = 0;
};

// Moves a connected socket onto a strand of its own executor, so that every
// operation of the connection and its intermediate handlers run there.
inline tcp::socket rebind_to_strand(tcp::socket socket, const Strand& strand) {
  auto protocol = socket.local_endpoint().protocol();
  auto fd = socket.release();
  return tcp::socket(strand, protocol, fd);
}

// Classifies an error of the client opening handshake.
HandshakeFailure classify_handshake_error(const error_code& ec, unsigned http_status, bool in_tls_handshake);

// How a client opening handshake ended, from Beast's result and from
// what the transport saw of the answer: a status other than 101 is a
// refusal, whatever Beast made of the body it was not given.
HandshakeFailure classify_answer(const error_code& ec, const AnswerHead& head, unsigned beast_status);

// The data phase of a connection, after Beast's opening handshake: our own
// frame reader and writer over the layer beneath Beast. Beast reads each
// message with at least two reads (the header into a 1536-byte buffer, then
// the payload) and writes each message with a write of its own; at tunnel
// rates those syscalls and the wake-ups behind them were most of the cost.
// Here one read takes up to READ_BUFFER_BYTES, however many frames that
// holds, and the frames that senders leave in the write buffer
// (Flush::Later) go out together in one write.
//
// What the peer sees is what Beast sends: unfragmented messages, masked
// from the client with a fresh key per frame, pings answered with pongs,
// a close answered with a close, a protocol violation answered with the
// close code that fits it before the connection is dropped.
template <class Stream>
class CoreImpl final : public WsConnection::Core {
 public:
  // `pending`: bytes read beyond the opening handshake (the peer's first frames).
  CoreImpl(Strand s, websocket::stream<Stream> ws, beast::role_type role, std::string_view pending = {})
      : Core(std::move(s)),
        ws_(std::move(ws)),
        role_(role),
        write_done_(strand),
        // (A client that sent more frames ahead than the buffer holds gets them all read.)
        rcap_(std::max(READ_BUFFER_BYTES, pending.size())),
        rbuf_(new std::uint8_t[rcap_]) {
    write_done_.expires_at(asio::steady_timer::time_point::max());
    if (!pending.empty()) std::memcpy(rbuf_.get(), pending.data(), pending.size());
    rend_ = pending.size();
    std::random_device rd;
    prng_ = (std::uint64_t{rd()} << 32) ^ rd() ^ reinterpret_cast<std::uintptr_t>(this);
    if (prng_ == 0) prng_ = 0x9E3779B97F4A7C15ull;
  }

  void start_reader(rt::Sender<WsMessage> sender) {
    tx = std::move(sender);
    auto self = std::static_pointer_cast<CoreImpl>(shared_from_this());
    asio::co_spawn(strand, [self]() -> asio::awaitable<void> { co_await self->read_loop(); }, asio::detached);
  }

  asio::awaitable<void> read_loop() override {
    WsMessage end = co_await read_messages();
    tx.force_send(std::move(end));
    tx.reset();
  }

  asio::awaitable<error_code> write_binary(rt::ByteBuffer m, Flush flush) override {
    if (auto ec = writable()) co_return ec;
    append_frame(Opcode::binary, std::move(m));
    if (flush == Flush::Later && wait_.bytes < WRITE_BUFFER_BYTES) co_return error_code{};
    co_return co_await flush_all();
  }
  asio::awaitable<error_code> flush() override { co_return co_await flush_all(); }
  asio::awaitable<error_code> write_text(std::string m) override { co_return co_await send_now(Opcode::text, m); }
  asio::awaitable<error_code> write_ping(std::string payload) override {
    co_return co_await send_now(Opcode::ping, std::string_view(payload).substr(0, 125));
  }
  asio::awaitable<error_code> write_pong(std::string payload) override {
    co_return co_await send_now(Opcode::pong, std::string_view(payload).substr(0, 125));
  }
  asio::awaitable<error_code> write_close(std::uint16_t code, std::string reason) override {
    if (auto ec = writable()) co_return ec;
    append_close(code, reason);
    co_return co_await flush_all();
  }
  void set_cork(bool on) override {
    platform::set_tcp_cork(static_cast<std::intptr_t>(beast::get_lowest_layer(ws_).native_handle()), on);
  }
  std::intptr_t socket_handle() override {
    auto& socket = beast::get_lowest_layer(ws_);
    return socket.is_open() ? static_cast<std::intptr_t>(socket.native_handle()) : -1;
  }
  void close_lowest() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close(ignored);
  }

 private:
  enum class Opcode : std::uint8_t { cont = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };
  static bool is_data(Opcode op) { return op == Opcode::text || op == Opcode::binary || op == Opcode::cont; }

  Stream& io() { return ws_.next_layer(); }

  // ------------------------------------------------------------ writing
  //
  // Frames waiting to be written are a sequence of segments: runs of bytes
  // in `heads_` (frame headers, and the payloads of small frames copied
  // behind them) and whole message buffers, which senders hand over and
  // which are written where they are (a client masks them in place). A flush
  // moves the waiting frames to the "out" side and writes them with one
  // gathered write, so frames can be added while a write is under way. Only
  // one write is under way at a time; whoever wants its frames written waits
  // for it and then writes what has gathered meanwhile.

  // Payloads up to this size are copied behind their header rather than
  // written from their own buffer.
  static constexpr std::size_t kInlinePayload = 1024;

  struct Segment {
    bool body = false;      // a message buffer (`from` is its index) or a run of `heads_`
    std::size_t from = 0, len = 0;
  };
  struct Batch {
    rt::ByteBuffer heads;
    std::vector<rt::ByteBuffer> bodies;
    std::vector<Segment> segments;
    std::size_t bytes = 0;
    bool empty() const { return segments.empty(); }
    void clear() {
      // A batch that once held much does not keep it all.
      if (heads.capacity() > 4 * WRITE_BUFFER_BYTES) rt::ByteBuffer().swap(heads);
      heads.clear();
      bodies.clear();
      segments.clear();
      bytes = 0;
    }
    std::uint8_t* add_run(std::size_t n) {
      const std::size_t at = heads.size();
      heads.resize(at + n);
      if (!segments.empty() && !segments.back().body && segments.back().from + segments.back().len == at)
        segments.back().len += n;
      else
        segments.push_back(Segment{false, at, n});
      bytes += n;
      return heads.data() + at;
    }
    void add_body(rt::ByteBuffer b) {
      segments.push_back(Segment{true, bodies.size(), b.size()});
      bytes += b.size();
      bodies.push_back(std::move(b));
    }
  };

  // A frame with a copy of `bytes`, written at once with what waits before it.
  asio::awaitable<error_code> send_now(Opcode op, std::string_view bytes) {
    if (auto ec = writable()) co_return ec;
    append_frame(op, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    co_return co_await flush_all();
  }

  error_code writable() const {
    if (write_ec_) return write_ec_;
    if (close_sent_) return websocket::error::closed;
    return {};
  }

  std::uint32_t next_mask_key() {
    // xorshift64*: the key only has to be unpredictable enough that a
    // payload cannot choose the bytes on the wire, as Beast's default is.
    prng_ ^= prng_ >> 12;
    prng_ ^= prng_ << 25;
    prng_ ^= prng_ >> 27;
    return static_cast<std::uint32_t>((prng_ * 0x2545F4914F6CDD1Dull) >> 32);
  }

  // The header of a whole message's frame of `n` payload bytes, without
  // the masking key (a masked frame has it behind); answers its length.
  static std::size_t put_head(std::uint8_t* out, Opcode op, bool masked, std::size_t n) {
    std::size_t h = 0;
    out[h++] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(op));
    const std::uint8_t mask_bit = masked ? 0x80 : 0;
    if (n < 126) {
      out[h++] = static_cast<std::uint8_t>(mask_bit | n);
    } else if (n <= 0xFFFF) {
      out[h++] = static_cast<std::uint8_t>(mask_bit | 126);
      out[h++] = static_cast<std::uint8_t>(n >> 8);
      out[h++] = static_cast<std::uint8_t>(n);
    } else {
      out[h++] = static_cast<std::uint8_t>(mask_bit | 127);
      for (int i = 7; i >= 0; --i) out[h++] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * i));
    }
    return h;
  }

  // Puts the header of a frame of `n` payload bytes into the waiting frames;
  // answers the masking key (all zero for a server).
  std::array<std::uint8_t, 4> append_head(Opcode op, std::size_t n, std::size_t inline_payload) {
    std::uint8_t head[14];
    const bool mask_bit = role_ == beast::role_type::client;
    std::size_t h = put_head(head, op, mask_bit, n);
    std::array<std::uint8_t, 4> key{0, 0, 0, 0};
    if (mask_bit) {
      const std::uint32_t k = next_mask_key();
      std::memcpy(key.data(), &k, 4);
      std::memcpy(head + h, key.data(), 4);
      h += 4;
    }
    std::memcpy(wait_.add_run(h + inline_payload), head, h);
    return key;
  }

  // A frame whose payload is copied behind its header.
  void append_frame(Opcode op, const std::uint8_t* data, std::size_t n) {
    const auto key = append_head(op, n, n);
    std::uint8_t* at = wait_.heads.data() + wait_.heads.size() - n;
    if (role_ == beast::role_type::client)
      mask_copy(at, data, n, key.data(), 0);
    else if (n)
      std::memcpy(at, data, n);
  }

  // A frame whose payload is written from the sender's own buffer.
  void append_frame(Opcode op, rt::ByteBuffer payload) {
    if (payload.size() <= kInlinePayload) {
      append_frame(op, payload.data(), payload.size());
      return;
    }
    const auto key = append_head(op, payload.size(), 0);
    if (role_ == beast::role_type::client) mask_copy(payload.data(), payload.data(), payload.size(), key.data(), 0);
    wait_.add_body(std::move(payload));
  }

  void append_close(std::uint16_t code, std::string_view reason) {
    take_pong();  // nothing may follow the close
    close_sent_ = true;
    std::uint8_t payload[125];
    std::size_t n = 0;
    if (code != 0) {
      payload[n++] = static_cast<std::uint8_t>(code >> 8);
      payload[n++] = static_cast<std::uint8_t>(code);
      const std::size_t r = std::min<std::size_t>(reason.size(), 123);
      if (r) std::memcpy(payload + n, reason.data(), r);
      n += r;
    }
    append_frame(Opcode::close, payload, n);
  }

  // The answer to a ping waits here, not among the waiting frames, until a
  // write starts: a ping that comes before then replaces it (RFC 6455 lets
  // only the latest of several pings be answered). A peer that pings while
  // our write cannot finish so has one pong held for it, not one per ping.
  void answer_ping(const rt::ByteBuffer& payload) {
    pong_len_ = std::min(payload.size(), pong_.size());
    if (pong_len_) std::memcpy(pong_.data(), payload.data(), pong_len_);
    pong_waiting_ = true;
  }
  void take_pong() {
    if (!pong_waiting_) return;
    pong_waiting_ = false;
    append_frame(Opcode::pong, pong_.data(), pong_len_);
  }

  // Writes until every frame waiting so far is written (or a write failed:
  // that failure sticks).
  asio::awaitable<error_code> flush_all() {
    while (!write_ec_ && (writing_ || !wait_.empty() || pong_waiting_)) {
      if (writing_) {
        // (The timer never expires: only `cancel` ends a wait. Setting its
        // expiry here would cancel the other waiters, which would then set
        // it again and cancel this one.)
        (void)co_await write_done_.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      writing_ = true;
      take_pong();
      std::swap(wait_, out_);
      out_buffers_.clear();
      for (const auto& seg : out_.segments) {
        if (seg.body) out_buffers_.push_back(asio::buffer(out_.bodies[seg.from]));
        else out_buffers_.push_back(asio::buffer(out_.heads.data() + seg.from, seg.len));
      }
      error_code ec = co_await write_all(out_buffers_);
      out_.clear();
      writing_ = false;
      if (ec) write_ec_ = ec;
      write_done_.cancel();
    }
    co_return write_ec_;
  }

  // Gets what the reader left to be written (a pong, a close) written,
  // unless a flush under way takes it along anyway.
  void kick_flush() {
    if (writing_ || (wait_.empty() && !pong_waiting_)) return;
    auto self = std::static_pointer_cast<CoreImpl>(shared_from_this());
    asio::co_spawn(strand, [self]() -> asio::awaitable<void> { (void)co_await self->flush_all(); }, asio::detached);
  }

  // ------------------------------------------------------------ I/O
  //
  // A read or write that the transport can do at once is done here, on the
  // strand, without a round through the scheduler (each such round posts
  // the completion, and with two workers usually wakes the other one).
  // After INLINE_IO_RUN of them in a row, and whenever the transport would
  // have to wait, the operation goes through the reactor as usual, so that
  // other work on this thread gets its turn.

  static constexpr int INLINE_IO_RUN = 16;

  static bool would_block(const error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
  }

  template <class Buffers>
  asio::awaitable<std::tuple<error_code, std::size_t>> read_some(const Buffers& into) {
    if (inline_reads_ < INLINE_IO_RUN) {
      error_code ec;
      const std::size_t n = io().try_read_some(into, ec);
      if (!would_block(ec)) {
        ++inline_reads_;
        co_return std::tuple<error_code, std::size_t>{ec, n};
      }
    }
    inline_reads_ = 0;
    co_return co_await io().async_read_some(into, asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<error_code> write_all(std::vector<asio::const_buffer>& buffers) {
    std::size_t total = asio::buffer_size(buffers);
    if (inline_writes_ < INLINE_IO_RUN) {
      ++inline_writes_;
      while (total > 0) {
        error_code ec;
        const std::size_t n = io().try_write_some(buffers, ec);
        if (would_block(ec) || (!ec && n == 0)) break;
        if (ec) co_return ec;
        total -= n;
        consume(buffers, n);
      }
      if (total == 0) {
        // Written means handed to the socket: what TLS left in a flight is
        // waited for (a close or a drop of the transport may come next).
        if (!io().write_pending()) co_return error_code{};
        const std::array<asio::const_buffer, 1> none{asio::const_buffer()};
        auto [ec, n] = co_await io().async_write_some(none, asio::as_tuple(asio::use_awaitable));
        (void)n;
        co_return ec;
      }
    }
    inline_writes_ = 0;
    auto [ec, n] = co_await asio::async_write(io(), buffers, asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
  }

  // Drops the first `n` bytes of `buffers`.
  static void consume(std::vector<asio::const_buffer>& buffers, std::size_t n) {
    auto first = buffers.begin();
    while (first != buffers.end() && n >= first->size()) n -= (first++)->size();
    if (first != buffers.end()) *first += n;
    buffers.erase(buffers.begin(), first);
  }

  int inline_reads_ = 0;
  int inline_writes_ = 0;

  // ------------------------------------------------------------ reading

  // The buffered bytes, not yet taken.
  std::size_t buffered() const { return rend_ - rpos_; }

  // Reads more into the read buffer (what is left in it moves to its front).
  asio::awaitable<error_code> fill() {
    if (rpos_ > 0) {
      std::memmove(rbuf_.get(), rbuf_.get() + rpos_, buffered());
      rend_ -= rpos_;
      rpos_ = 0;
    }
    auto [ec, n] = co_await read_some(asio::buffer(rbuf_.get() + rend_, rcap_ - rend_));
    if (!ec) rend_ += n;
    co_return ec;
  }

  struct FrameHead {
    bool fin = false;
    Opcode op = Opcode::cont;
    std::uint64_t len = 0;
    bool masked = false;
    std::uint8_t key[4] = {0, 0, 0, 0};
  };

  // Parses the frame header at the read position: 0 when more bytes are
  // needed, else its length; `ec` set when the header breaks the protocol.
  std::size_t parse_head(FrameHead& f, error_code& ec) const {
    const std::uint8_t* p = rbuf_.get() + rpos_;
    const std::size_t avail = buffered();
    if (avail < 2) return 0;
    std::size_t need = 2;
    const std::uint8_t len7 = p[1] & 0x7F;
    if (len7 == 126) need += 2;
    else if (len7 == 127) need += 8;
    f.masked = (p[1] & 0x80) != 0;
    if (f.masked) need += 4;
    if (avail < need) return 0;
    f.fin = (p[0] & 0x80) != 0;
    f.op = static_cast<Opcode>(p[0] & 0x0F);
    std::size_t at = 2;
    if (len7 == 126) {
      f.len = (std::uint64_t{p[2]} << 8) | p[3];
      at = 4;
    } else if (len7 == 127) {
      f.len = 0;
      for (int i = 0; i < 8; ++i) f.len = (f.len << 8) | p[2 + i];
      at = 10;
    } else {
      f.len = len7;
    }
    if (f.masked) std::memcpy(f.key, p + at, 4);
    if ((p[0] & 0x70) != 0) ec = websocket::error::bad_reserved_bits;
    else if (role_ == beast::role_type::server && !f.masked) ec = websocket::error::bad_unmasked_frame;
    else if (role_ == beast::role_type::client && f.masked) ec = websocket::error::bad_masked_frame;
    else if ((len7 == 126 && f.len < 126) || (len7 == 127 && f.len <= 0xFFFF) || (f.len >> 63) != 0)
      ec = websocket::error::bad_size;
    else {
      switch (f.op) {
        case Opcode::close:
        case Opcode::ping:
        case Opcode::pong:
          if (!f.fin) ec = websocket::error::bad_control_fragment;
          else if (f.len > 125) ec = websocket::error::bad_control_size;
          break;
        case Opcode::text:
        case Opcode::binary:
          if (in_message_) ec = websocket::error::bad_data_frame;
          break;
        case Opcode::cont:
          if (!in_message_) ec = websocket::error::bad_continuation;
          break;
        default: ec = websocket::error::bad_opcode; break;
      }
    }
    if (!ec && is_data(f.op) && f.len > MAX_MESSAGE_BYTES - msg_.size())
      ec = websocket::error::message_too_big;
    return need;
  }

  // The close code that answers a violation of the protocol.
  static std::uint16_t close_code_for(const error_code& ec) {
    if (ec == websocket::error::message_too_big) return 1009;
    if (ec == websocket::error::bad_frame_payload || ec == websocket::error::bad_close_payload) return 1007;
    return 1002;
  }

  // Reads messages until the end, handing each over; answers what ends them.
  asio::awaitable<WsMessage> read_messages() {
    for (;;) {
      settle_ahead();
      FrameHead f;
      error_code ec;
      std::size_t head_len = parse_head(f, ec);
      if (ec) co_return fail(ec);
      if (head_len == 0) {
        if (auto rec = co_await fill()) co_return ended(rec);
        continue;
      }
      rpos_ += head_len;
      if (is_data(f.op)) {
        std::size_t prefilled = 0;
        if (f.op != Opcode::cont) {
          in_message_ = true;
          msg_text_ = f.op == Opcode::text;
          if (spec_.matched) {
            // The header is the one that the last read expected: its
            // payload's first bytes are already in their buffer.
            msg_ = std::move(spec_.payload);
            prefilled = spec_.filled;
            if (f.masked) mask_copy(msg_.data(), msg_.data(), prefilled, f.key, 0);
            msg_.resize(prefilled);
          } else {
            msg_.clear();
            msg_.reserve(std::max<std::size_t>(READ_RESERVE_BYTES, std::min<std::uint64_t>(f.len, MAX_MESSAGE_BYTES)));
          }
          spec_ = Speculation{};
        }
        if (auto rec = co_await read_payload(msg_, static_cast<std::size_t>(f.len), f, prefilled)) co_return ended(rec);
        if (!f.fin) continue;
        in_message_ = false;
        WsMessage m;
        if (msg_text_) {
          if (!beast::websocket::detail::check_utf8(reinterpret_cast<const char*>(msg_.data()), msg_.size()))
            co_return fail(websocket::error::bad_frame_payload);
          m.kind = WsMessage::Kind::Text;
        } else {
          m.kind = WsMessage::Kind::Binary;
        }
        m.data = std::move(msg_);
        msg_ = rt::ByteBuffer();
        // A small message does not keep a big reservation while it waits in queues.
        if (m.data.size() < m.data.capacity() / 4) m.data.shrink_to_fit();
        if (m.kind == WsMessage::Kind::Binary && offer_to_intake(m)) continue;
        if (!co_await tx.send(std::move(m))) co_return WsMessage{};
        continue;
      }
      rt::ByteBuffer payload;
      if (auto rec = co_await read_payload(payload, static_cast<std::size_t>(f.len), f)) co_return ended(rec);
      if (f.op == Opcode::ping || f.op == Opcode::pong) {
        if (f.op == Opcode::ping && !close_sent_ && !write_ec_) {
          answer_ping(payload);
          kick_flush();
        }
        if (tx.size() < MAX_QUEUED_CONTROL) {
          WsMessage m;
          m.kind = f.op == Opcode::ping ? WsMessage::Kind::Ping : WsMessage::Kind::Pong;
          m.data = std::move(payload);
          tx.force_send(std::move(m));
        }
        continue;
      }
      // The peer's close.
      WsMessage m;
      m.kind = WsMessage::Kind::Close;
      std::uint16_t code = 0;
      if (payload.size() == 1) co_return fail(websocket::error::bad_close_size);
      if (payload.size() >= 2) {
        code = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
        if (!websocket::detail::is_valid_close_code(code)) co_return fail(websocket::error::bad_close_code);
        const char* reason = reinterpret_cast<const char*>(payload.data() + 2);
        if (!beast::websocket::detail::check_utf8(reason, payload.size() - 2))
          co_return fail(websocket::error::bad_close_payload);
        m.close = CloseFrame{code, std::string(reason, payload.size() - 2)};
      }
      if (!close_sent_ && !write_ec_) append_close(code, {});
      tx.force_send(std::move(m));
      co_await teardown();
      co_return WsMessage{};
    }
  }

  static constexpr std::size_t kMaxHeader = 14;
  static constexpr std::size_t kLargeRest = 16 * 1024;

  // Appends `n` payload bytes of frame `f` to `out` (unmasked), from the
  // read buffer and, as needed, further reads; the first `prefilled` of
  // them are there already (unmasked). A further read puts the rest of this
  // payload straight where it belongs and only what follows it (the next
  // frames) into the read buffer: one read, and no copy of the rest.
  //
  // When this frame is a large whole message, the read expects the next
  // frame to be like it (a whole message of the same kind and length, as a
  // bulk transfer sends them): the next header goes into the read buffer,
  // its payload straight into a message buffer of its own, and the header
  // after it into the read buffer again. Otherwise, behind a large rest,
  // only the next header is read ahead (payload bytes read into the read
  // buffer have to be copied out again). Whether the next header is the expected
  // one is seen before it is parsed; when it is not, the bytes are put back
  // in order in the read buffer (`settle_ahead`).
  asio::awaitable<error_code> read_payload(rt::ByteBuffer& out, std::size_t n, const FrameHead& f,
                                           std::size_t prefilled = 0) {
    std::size_t done = prefilled;
    const std::size_t base = out.size() - prefilled;
    out.resize(base + n);
    // The next frame's expected header (without the key) and its length.
    std::uint8_t pattern[kMaxHeader];
    const std::size_t pattern_len = put_head(pattern, f.op, f.masked, n);
    const std::size_t head = pattern_len + (f.masked ? 4 : 0);
    while (done < n) {
      if (buffered() == 0) {
        rpos_ = rend_ = 0;
        const std::size_t rest = n - done;
        const bool large = rest >= kLargeRest;
        // Only a whole message's frame is expected again, and only one
        // whose payload and two headers fit the read buffer when the
        // expectation fails.
        const bool expect = n >= kLargeRest && f.fin && f.op != Opcode::cont && n + 2 * head + kMaxHeader <= rcap_;
        std::array<asio::mutable_buffer, 4> into{asio::buffer(out.data() + base + done, rest),
                                                 asio::buffer(rbuf_.get(), large ? kMaxHeader : rcap_),
                                                 asio::mutable_buffer(), asio::mutable_buffer()};
        std::size_t parts = 2;
        if (expect) {
          spec_.payload.resize(n);
          into[1] = asio::buffer(rbuf_.get(), head);
          into[2] = asio::buffer(spec_.payload.data(), n);
          into[3] = asio::buffer(rbuf_.get() + head, kMaxHeader);
          parts = 4;
        }
        auto [ec, got] = co_await read_some(std::span<const asio::mutable_buffer>(into.data(), parts));
        if (ec) co_return ec;
        const std::size_t direct = std::min(got, rest);
        if (f.masked) mask_copy(out.data() + base + done, out.data() + base + done, direct, f.key, done);
        done += direct;
        got -= direct;
        if (!expect) {
          rend_ = got;
          continue;
        }
        const std::size_t h1 = std::min(got, head);
        const std::size_t s1 = std::min(got - h1, n);
        const std::size_t h2 = got - h1 - s1;
        rend_ = h1;
        if (s1 > 0) {
          spec_.armed = true;
          spec_.head_len = head;
          spec_.filled = s1;
          spec_.after = h2;
          spec_.pattern_len = pattern_len;
          std::memcpy(spec_.pattern, pattern, pattern_len);
        }
        continue;
      }
      const std::size_t take = std::min(buffered(), n - done);
      if (f.masked) mask_copy(out.data() + base + done, rbuf_.get() + rpos_, take, f.key, done);
      else std::memcpy(out.data() + base + done, rbuf_.get() + rpos_, take);
      rpos_ += take;
      done += take;
    }
    co_return error_code{};
  }

  // What a read that expected the next frame left behind. When `armed`,
  // the read buffer holds the next header ([0, head_len)), `payload` the
  // first `filled` bytes of its payload (still masked), and the read buffer
  // at [head_len, head_len + after) the bytes that follow that payload.
  struct Speculation {
    bool armed = false;
    bool matched = false;
    std::size_t head_len = 0, filled = 0, after = 0, pattern_len = 0;
    std::uint8_t pattern[kMaxHeader] = {};
    rt::ByteBuffer payload;
  };

  // Before the next header is parsed: when the last read expected it and
  // it is the expected one, `matched` says that its payload's first bytes
  // are read (the caller takes their buffer); otherwise what that read
  // brought is put back in stream order into the read buffer.
  void settle_ahead() {
    spec_.matched = false;
    if (!spec_.armed) return;
    spec_.armed = false;
    // (rpos_ is 0 here: the header is the first thing the read brought.)
    if (rend_ == spec_.head_len && std::memcmp(rbuf_.get(), spec_.pattern, spec_.pattern_len) == 0) {
      rend_ = spec_.head_len + spec_.after;
      spec_.matched = true;
      return;
    }
    const std::size_t h = spec_.head_len, s1 = spec_.filled, h2 = spec_.after;
    std::memmove(rbuf_.get() + h + s1, rbuf_.get() + h, h2);
    std::memcpy(rbuf_.get() + h, spec_.payload.data(), s1);
    rend_ = h + s1 + h2;
    spec_ = Speculation{};
  }

  // A read that failed: the end of the stream, or an error.
  static WsMessage ended(const error_code& ec) {
    WsMessage m;
    if (ec == asio::error::eof || ec == http::error::end_of_stream) {
      m.kind = WsMessage::Kind::End;
    } else {
      m.kind = WsMessage::Kind::Error;
      m.error = ec.message();
    }
    return m;
  }

  // The peer broke the protocol: it gets the close that says so, and the
  // connection is dropped once that is written.
  WsMessage fail(const error_code& ec) {
    if (!close_sent_ && !write_ec_) append_close(close_code_for(ec), {});
    auto self = std::static_pointer_cast<CoreImpl>(shared_from_this());
    asio::co_spawn(
        strand,
        [self]() -> asio::awaitable<void> {
          (void)co_await self->flush_all();
          self->close_lowest();
        },
        asio::detached);
    WsMessage m;
    m.kind = WsMessage::Kind::Error;
    m.error = ec.message();
    return m;
  }

  // After the closing handshake: the answer goes out, then the transport
  // ends the way Beast ends it (TLS close_notify; TCP shut down for sending,
  // then read until the peer closes).
  asio::awaitable<void> teardown() {
    (void)co_await flush_all();
    auto [ec] = co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&, void(error_code)>(
        [this](auto handler) {
          using websocket::async_teardown;
          async_teardown(role_, io(), std::move(handler));
        },
        asio::as_tuple(asio::use_awaitable));
    (void)ec;
    close_lowest();
  }

  websocket::stream<Stream> ws_;  // after the handshake only its layers are used
  const beast::role_type role_;

  Batch wait_;  // frames waiting to be written
  Batch out_;   // the frames being written
  std::vector<asio::const_buffer> out_buffers_;
  bool writing_ = false;
  bool close_sent_ = false;
  bool pong_waiting_ = false;            // the latest ping's answer, not yet among the frames
  std::array<std::uint8_t, 125> pong_{};  // its payload
  std::size_t pong_len_ = 0;
  error_code write_ec_;           // the first write failure; every later write gives it
  asio::steady_timer write_done_;  // never expires; cancelled whenever a write ends
  std::uint64_t prng_ = 0;

  const std::size_t rcap_;
  std::unique_ptr<std::uint8_t[]> rbuf_;
  std::size_t rpos_ = 0, rend_ = 0;
  bool in_message_ = false;
  bool msg_text_ = false;
  rt::ByteBuffer msg_;
  Speculation spec_;
};

// Wraps an open Beast stream into a connection and starts its reader.
template <class Stream>
WsPtr make_connection(Strand strand, websocket::stream<Stream> ws, beast::role_type role, std::string_view pending = {}) {
  auto core = std::make_shared<CoreImpl<Stream>>(strand, std::move(ws), role, pending);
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
  out.connection = make_connection(std::move(strand), std::move(ws), beast::role_type::client);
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
  auto [aec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (aec) {
    out.error = aec.message();
    co_return out;
  }
  // Whatever the request's read took beyond the request is the client's first frames.
  const auto rest = buffer.data();
  out.connection = make_connection(std::move(strand), std::move(ws), beast::role_type::server,
                                   std::string_view(static_cast<const char*>(rest.data()), rest.size()));
  co_return out;
}

}  // namespace nebu::ws
