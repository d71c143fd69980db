#pragma once
// Internal to the ws module: the transport beneath every Beast WebSocket
// stream of ours (plain socket or TLS stream inside).
//
// Beast's client handshake reads the whole HTTP answer, body included. A
// refusal without a Content-Length on a connection the relay keeps open
// then waits for a body that never ends, and a long body runs into a size
// limit; either way the refusal is reported as something else. The status
// line and the headers are all that decide, so while a client handshake
// reads, this layer reads the answer's header itself and hands Beast that
// header and nothing beyond it:
//  - 101: the bytes that came behind the header (the relay's first frames)
//    are held back and handed on to the first reads after the handshake;
//  - any other status: the connection reads as ended right after the
//    header, so Beast finishes at once (or fails on the missing body), and
//    the status seen here is the one that counts;
//  - a header longer than MAX_ANSWER_HEADER_BYTES fails the read, with the
//    size seen here;
//  - a 101 that takes up an extension or a subprotocol fails the read: our
//    request offers neither, and a client must not go on with a connection
//    whose frames it may not understand (Beast checks neither header).
// Outside a client handshake it passes every read and write straight on.
#include <boost/beast/core.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "rt/asio.hpp"
#include "ws/ws.hpp"

namespace nebu::ws {

// What the transport saw of the answer to a client's opening handshake.
struct AnswerHead {
  std::size_t size = 0;            // bytes of the header (read so far, while it has not ended)
  bool complete = false;           // its end (an empty line) was seen
  std::optional<unsigned> status;  // from the status line, once complete
  bool too_long = false;           // it is longer than MAX_ANSWER_HEADER_BYTES
  // A 101's header line (name and trimmed value) that takes up an extension
  // or subprotocol the request never offered; empty when there is none.
  std::string unoffered;
};

// A socket read or write without waiting: the socket is non-blocking, so an
// empty socket (or a full one) answers would_block. A socket that cannot be
// made non-blocking answers would_block too: its reads and writes all go
// through the reactor.
inline bool make_non_blocking(asio::ip::tcp::socket& s) {
  error_code ec;
  if (!s.non_blocking()) s.non_blocking(true, ec);
  return !ec;
}
template <class Buffers>
std::size_t try_read(asio::ip::tcp::socket& s, const Buffers& buffers, error_code& ec) {
  ec = {};
  if (!make_non_blocking(s)) {
    ec = asio::error::would_block;
    return 0;
  }
  return s.read_some(buffers, ec);
}
template <class Buffers>
std::size_t try_write(asio::ip::tcp::socket& s, const Buffers& buffers, error_code& ec) {
  ec = {};
  if (!make_non_blocking(s)) {
    ec = asio::error::would_block;
    return 0;
  }
  return s.write_some(buffers, ec);
}

// A plain socket holds nothing back: what a write took is in the kernel.
inline bool write_pending(asio::ip::tcp::socket&) { return false; }

template <class Next>
class UpgradeStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit UpgradeStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  // The next reads take the answer's header (call right before a client
  // handshake).
  void watch_answer() {
    watching_ = true;
    head_ = AnswerHead{};
    header_.clear();
  }
  const AnswerHead& answer() const { return head_; }

  // A read or write done at once when it can be (see try_read_some in the
  // layers beneath); would_block when it has to wait, or while this layer
  // still has something of its own to hand on.
  template <class Buffers>
  std::size_t try_read_some(const Buffers& buffers, error_code& ec) {
    if (watching_ || cut_ || !head_left_.empty() || !held_.empty()) {
      ec = asio::error::would_block;
      return 0;
    }
    return try_read(next_, buffers, ec);
  }
  template <class Buffers>
  std::size_t try_write_some(const Buffers& buffers, error_code& ec) {
    return try_write(next_, buffers, ec);
  }
  // True while bytes that a write done at once took are not yet handed to
  // the socket (TLS: the rest of its output waits for room in a flight).
  bool write_pending() { return nebu::ws::write_pending(next_); }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(ReadInit{this}, token, buffers);
  }

 private:
  struct ReadInit {
    UpgradeStream* self;
    template <class Handler, class Buffers>
    void operator()(Handler&& handler, const Buffers& buffers) const {
      self->start_read(std::forward<Handler>(handler), buffers);
    }
  };

  // How much the header may grow by per read of our own.
  static constexpr std::size_t kReadStep = 4096;

  template <class Handler>
  void complete_soon(Handler&& handler, error_code ec, std::size_t n) {
    asio::post(next_.get_executor(), asio::append(std::forward<Handler>(handler), ec, n));
  }

  // Hands on what is pending: the header first, the bytes behind it only in
  // later reads (Beast stops once it has the header), then the end of a
  // refusal. False when nothing is pending.
  template <class Buffers>
  bool take_pending(const Buffers& buffers, error_code& ec, std::size_t& n) {
    std::string& from = !head_left_.empty() ? head_left_ : held_;
    if (!from.empty()) {
      n = asio::buffer_copy(buffers, asio::buffer(from));
      from.erase(0, n);
      ec = {};
      return true;
    }
    if (cut_) {
      n = 0;
      ec = asio::error::eof;
      return true;
    }
    return false;
  }

  template <class Handler, class Buffers>
  void start_read(Handler&& handler, const Buffers& buffers) {
    if (!watching_ && !cut_ && head_left_.empty() && held_.empty()) {
      next_.async_read_some(buffers, std::forward<Handler>(handler));
      return;
    }
    error_code ec;
    std::size_t n = 0;
    if (take_pending(buffers, ec, n)) {
      complete_soon(std::forward<Handler>(handler), ec, n);
      return;
    }
    read_header(std::decay_t<Handler>(std::forward<Handler>(handler)), buffers);
  }

  // Reads on until the header is complete (or too long), then answers the
  // read that Beast asked for.
  template <class Handler, class Buffers>
  void read_header(Handler handler, const Buffers& buffers) {
    auto ex = asio::get_associated_executor(handler, next_.get_executor());
    auto slot = asio::get_associated_cancellation_slot(handler);
    const std::size_t before = header_.size();
    header_.resize(before + kReadStep);
    next_.async_read_some(
        asio::buffer(header_.data() + before, kReadStep),
        asio::bind_cancellation_slot(
            slot, asio::bind_executor(ex, [this, before, buffers, h = std::move(handler)](error_code ec,
                                                                                         std::size_t n) mutable {
              header_.resize(before + (ec ? 0 : n));
              if (ec) {
                std::move(h)(ec, std::size_t{0});
                return;
              }
              if (!settle(before)) {
                read_header(std::move(h), buffers);
                return;
              }
              std::size_t got = 0;
              if (!head_.unoffered.empty()) ec = boost::beast::http::error::bad_field;
              else if (head_.too_long || !take_pending(buffers, ec, got)) ec = boost::beast::http::error::header_limit;
              std::move(h)(ec, got);
            })));
  }

  // Looks for the end of the header from where the last read began; true
  // once the header is settled one way or the other.
  bool settle(std::size_t before) {
    const auto end = header_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
    const std::size_t len = end == std::string::npos ? header_.size() : end + 4;
    head_.size = len;
    if (len > MAX_ANSWER_HEADER_BYTES) {
      head_.too_long = true;
      watching_ = false;
      cut_ = true;
      header_.clear();
      return true;
    }
    if (end == std::string::npos) return false;
    head_.complete = true;
    head_.status = status_of(header_);
    watching_ = false;
    if (head_.status == 101u) head_.unoffered = unoffered_of(std::string_view(header_).substr(0, len));
    if (!head_.unoffered.empty()) {
      cut_ = true;
      header_.clear();
      return true;
    }
    if (head_.status && *head_.status != 101) {
      cut_ = true;  // the body of a refusal is never read
    } else {
      held_ = header_.substr(len);
    }
    header_.resize(len);
    head_left_ = std::move(header_);
    header_ = std::string();
    return true;
  }

  // The first header line that takes up an extension or a subprotocol, as
  // "Name: value"; empty when none does (an empty value takes nothing up).
  static std::string unoffered_of(std::string_view head) {
    auto trim = [](std::string_view v) {
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return v;
    };
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;) {
      at += 2;
      const std::size_t end = head.find("\r\n", at);
      if (end == std::string_view::npos) break;
      const std::string_view line = head.substr(at, end - at);
      at = end;
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view name = line.substr(0, colon);
      if (!boost::beast::iequals(name, "Sec-WebSocket-Extensions") && !boost::beast::iequals(name, "Sec-WebSocket-Protocol"))
        continue;
      std::string value(trim(line.substr(colon + 1)));
      // Lines that begin with a blank continue the value (obsolete line
      // folding, which the HTTP parser still joins).
      for (std::size_t next = at + 2; next < head.size() && (head[next] == ' ' || head[next] == '\t');) {
        const std::size_t fold_end = head.find("\r\n", next);
        if (fold_end == std::string_view::npos) break;
        const std::string_view more = trim(head.substr(next, fold_end - next));
        if (!more.empty()) value += (value.empty() ? "" : " ") + std::string(more);
        at = fold_end;
        next = at + 2;
      }
      if (!value.empty()) return std::string(name) + ": " + value;
    }
    return {};
  }

  // The three-digit status of "HTTP/x.y NNN ...".
  static std::optional<unsigned> status_of(const std::string& head) {
    if (head.compare(0, 5, "HTTP/") != 0) return std::nullopt;
    const auto sp = head.find(' ');
    if (sp == std::string::npos || sp + 3 >= head.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = sp + 1; i < sp + 4; ++i) {
      if (head[i] < '0' || head[i] > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(head[i] - '0');
    }
    return v;
  }

  Next next_;
  bool watching_ = false;
  bool cut_ = false;        // after what is pending, reads answer "end of stream"
  std::string header_;      // the answer read so far, while watching
  std::string head_left_;   // the header, not yet handed to Beast
  std::string held_;        // the bytes behind a 101's header
  AnswerHead head_;
};

// Closing a WebSocket tears the layer beneath down (the TLS layer has its
// own overload in the TLS build).
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, UpgradeStream<Next>& s, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}
template <class Next>
void teardown(boost::beast::role_type role, UpgradeStream<Next>& s, error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

}  // namespace nebu::ws
