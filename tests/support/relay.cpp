#include "support/relay.hpp"

#include <poll.h>
#include <cerrno>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "rt/queue.hpp"
#include "rt/strand.hpp"
#include "rt/task.hpp"

namespace nebu::testing {

namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Messages waiting for one side's writer. With back-pressure beyond this: a
// reader whose peer's outbox is full waits (and stops reading its own side)
// until the peer's writer has made room.
constexpr std::size_t OUTBOX_CAPACITY = 256;

// How long the destructor waits for the relay's coroutines to end.
constexpr auto SHUTDOWN_LIMIT = std::chrono::seconds(5);

struct Out {
  enum class Kind { Binary, Text, Pong, Close, Raw };
  Kind kind = Kind::Binary;
  rt::ByteBuffer bytes;  // Binary; Raw: written to the TCP connection as they are
  std::string text;                 // Text; Close: the reason
  std::uint16_t code = 0;           // Close
};

enum class Role { Customer, Technician };

struct Side {
  Side(Role r, std::string t, ws::WsPtr c) : role(r), token(std::move(t)), conn(std::move(c)) {}
  const Role role;
  const std::string token;
  const ws::WsPtr conn;
  int fd = -1;             // the connection's socket (the WebSocket keeps this descriptor)
  rt::Sender<Out> outbox;  // guarded by Impl::m; reset when the side leaves
};

struct Room {
  // In arrival order; the newest of each is the one the other side's
  // messages go to.
  std::vector<std::shared_ptr<Side>> customers;
  std::vector<std::shared_ptr<Side>> technicians;
};

std::string presence(bool online) {
  return online ? R"({"event":"peer","online":true})" : R"({"event":"peer","online":false})";
}

Out text_out(std::string text) {
  Out o;
  o.kind = Out::Kind::Text;
  o.text = std::move(text);
  return o;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string percent_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

struct Route {
  Role role = Role::Customer;
  std::string token;
};

// The answer to an upgrade request for `target`: 101 with the route filled
// in, 404 for an unknown path, 400 for a missing, empty or malformed token.
unsigned route_of(std::string_view target, Route& out) {
  auto q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
  if (path == "/bridge") out.role = Role::Customer;
  else if (path == "/technician") out.role = Role::Technician;
  else return 404;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (param.substr(0, 6) != "token=") continue;
    auto token = percent_decode(param.substr(6));
    if (!token || token->empty()) return 400;
    out.token = std::move(*token);
    return 101;
  }
  return 400;
}


bool on_io_thread(const asio::any_io_executor& ex) {
  if (auto* io = ex.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
  return false;
}

}  // namespace

struct TestRelay::Impl : std::enable_shared_from_this<TestRelay::Impl> {
  Impl(asio::any_io_executor executor, Options o)
      : ex(rt::plain_executor(executor)), opt(std::move(o)), accept_strand(rt::make_io_strand(ex)), acceptor(accept_strand) {
    auto addr = asio::ip::make_address(opt.bind);
    tcp::endpoint ep(addr, opt.port);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  }

  const asio::any_io_executor ex;
  const Options opt;
  rt::IoStrand accept_strand;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::string host;

  std::atomic<unsigned> refuse{0};
  std::atomic<ws::RefusalForm> refusal_form{ws::RefusalForm::Complete};
  std::atomic<bool> forwarding{true};
  // Customer sides closed right after the upgrade (code 0: none); under m.
  ws::CloseFrame close_at_once;
  // Changes whenever a side joins or leaves, so that readers refresh the
  // peer they forward to.
  std::atomic<std::uint64_t> generation{0};

  mutable std::mutex m;
  mutable std::condition_variable cv;
  bool stopping = false;
  std::vector<std::string> targets;
  std::map<std::string, Room> rooms;
  std::map<std::uint64_t, rt::Task> connections;  // connection coroutines by id
  std::uint64_t next_connection = 0;
  int live = 0;  // coroutines of the relay that have not ended yet
  rt::Task accept_task;

  // Counts one coroutine of the relay from its spawn until its frame is gone
  // (whether it ended, was cancelled or was never run).
  class Live {
   public:
    explicit Live(std::shared_ptr<Impl> i) : impl_(std::move(i)) {
      std::lock_guard lk(impl_->m);
      ++impl_->live;
    }
    Live(Live&& o) noexcept = default;
    Live(const Live&) = delete;
    ~Live() {
      if (!impl_) return;
      std::lock_guard lk(impl_->m);
      --impl_->live;
      impl_->cv.notify_all();
    }

   private:
    std::shared_ptr<Impl> impl_;
  };

  void start() { accept_task = rt::spawn(accept_strand, accept_loop(shared_from_this(), Live(shared_from_this()))); }

  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self, Live) {
    for (;;) {
      auto [ec, socket] = co_await self->acceptor.async_accept(self->ex, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) co_return;
        // Out of descriptors and the like: try again a little later.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
        co_await t.async_wait(asio::use_awaitable);
        continue;
      }
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      Live live(self);  // before the lock: it takes the lock itself
      std::lock_guard lk(self->m);
      if (self->stopping) co_return;
      auto id = ++self->next_connection;
      // The coroutine starts only after this handler (co_spawn posts), so
      // its entry exists before it can remove it.
      self->connections.emplace(id, rt::spawn(rt::make_io_strand(self->ex),
                                              serve(self, std::move(socket), id, std::move(live))));
    }
  }

  // One connection: the upgrade, then its reader until it ends.
  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, tcp::socket socket, std::uint64_t id, Live) {
    struct Forget {
      Impl* impl;
      std::uint64_t id;
      ~Forget() {
        std::lock_guard lk(impl->m);
        auto it = impl->connections.find(id);
        if (it != impl->connections.end()) {
          it->second.detach();
          impl->connections.erase(it);
        }
      }
    } forget{self.get(), id};

    Route route;
    auto decide = [&self, &route](const std::string& target) -> unsigned {
      {
        std::lock_guard lk(self->m);
        self->targets.push_back(target);
      }
      unsigned refused = self->refuse.load();
      if (refused != 0 && refused != 101) return refused;
      return route_of(target, route);
    };
    const int fd = socket.native_handle();
    auto accepted = co_await ws::server_accept(std::move(socket), self->opt.tls.get(), decide, self->refusal_form.load());
    if (!accepted.connection) co_return;

    if (route.role == Role::Customer) {
      ws::CloseFrame close;
      {
        std::lock_guard lk(self->m);
        close = self->close_at_once;
      }
      if (close.code != 0) {
        // The connection answers our close; read until it is gone.
        if (!co_await accepted.connection->send_close(close.code, std::move(close.reason))) {
          for (;;) {
            auto m = co_await accepted.connection->receive();
            using K = ws::WsMessage::Kind;
            if (m.kind == K::Close || m.kind == K::End || m.kind == K::Error) break;
          }
        }
        co_return;
      }
    }

    auto side = std::make_shared<Side>(route.role, route.token, accepted.connection);
    side->fd = fd;
    auto [tx, rx] = rt::make_queue<Out>(OUTBOX_CAPACITY);
    // Declared before the leave guard: the writer is cancelled after the
    // side has left.
    const bool flood = route.role == Role::Customer && self->opt.ping_flood_bytes >= 0;
    rt::Task writer =
        rt::spawn(side->conn->executor(), write_loop(self, side->conn, fd, std::move(rx), flood, Live(self)));
    if (!self->join(side, std::move(tx))) co_return;
    struct Leave {
      Impl* impl;
      std::shared_ptr<Side> side;
      ~Leave() { impl->leave(side); }
    } leave{self.get(), side};
    if (flood) {
      // Nothing is taken from the connection, so its reader soon waits for
      // room and reads no more; the writer ends when the customer is gone.
      co_await writer.join();
      co_return;
    }

    // Binary messages that find this loop idle and the peer's outbox with
    // room are forwarded by the connection's reader itself (Forwarder);
    // the rest come here, in order.
    auto forwarder = std::make_shared<Forwarder>(*self, *side);
    side->conn->set_intake(forwarder);
    struct Unhook {
      ws::WsConnection& conn;
      ~Unhook() { conn.set_intake(nullptr); }
    } unhook{*side->conn};
    for (;;) {
      forwarder->enter();
      auto next = side->conn->try_receive();
      if (!next) {
        forwarder->leave();
        co_await side->conn->wait_ready();
        continue;
      }
      ws::WsMessage& m = *next;
      using K = ws::WsMessage::Kind;
      if (m.kind == K::Close || m.kind == K::End || m.kind == K::Error) break;
      if (m.kind != K::Binary || !self->forwarding.load()) continue;
      rt::Sender<Out> peer = forwarder->peer();
      if (!peer) continue;  // nobody to deliver to
      Out o;
      o.bytes = std::move(m.data);
      // Waits while the peer's outbox is full; false once the peer is gone.
      co_await peer.send(std::move(o));
    }
  }

  // Forwards a binary message where the connection's reader read it, when
  // the serve loop holds none (it is "busy" from its first look at the
  // connection's queue until it finds it empty) and the peer's outbox has
  // room: what the loop would have done, without handing the message to
  // the loop's strand first. Everything else is left to the loop.
  class Forwarder final : public ws::LoopIntake {
   public:
    Forwarder(Impl& impl, const Side& side) : impl_(impl), side_(side) {}
    // The outbox of the side this one's messages go to now.
    rt::Sender<Out> peer() {
      std::lock_guard lk(m_);
      return current_peer();
    }

   private:
    bool take_idle(ws::WsMessage& m) override {
      if (!impl_.forwarding.load()) return true;  // dropped, as the loop drops it
      rt::Sender<Out>& peer = current_peer();
      if (!peer) return true;  // nobody to deliver to
      Out o;
      o.bytes = std::move(m.data);
      switch (peer.try_send(o)) {
        case rt::TrySend::Ok:
        case rt::TrySend::Closed: return true;  // a peer that is gone gets nothing
        case rt::TrySend::Full: break;
      }
      m.data = std::move(o.bytes);
      return false;
    }

    rt::Sender<Out>& current_peer() {
      const auto g = impl_.generation.load();
      if (g != peer_generation_) {
        peer_ = impl_.peer_of(side_);
        peer_generation_ = g;
      }
      return peer_;
    }
    Impl& impl_;
    const Side& side_;
    rt::Sender<Out> peer_;
    std::uint64_t peer_generation_ = ~std::uint64_t{0};
  };

  // One side's writer: everything sent to that side goes out here, in order,
  // with the relay's pings in between.
  // `flood`: pings back to back whenever nothing else waits.
  static asio::awaitable<void> write_loop(std::shared_ptr<Impl> self, ws::WsPtr conn, int fd, rt::Receiver<Out> rx,
                                          bool flood, Live) {
    const std::string flood_payload(static_cast<std::size_t>(std::clamp(self->opt.ping_flood_bytes, 0, 125)), 'f');
    // Over plain TCP the flood goes out as bursts of ready-made frames (a
    // server's are unmasked), many pings to a write, as a fast link brings
    // them; over TLS each ping is a send of its own.
    rt::ByteBuffer flood_burst;
    if (flood && !self->opt.tls) {
      for (int i = 0; i < 256; ++i) {
        flood_burst.push_back(0x89);
        flood_burst.push_back(static_cast<std::uint8_t>(flood_payload.size()));
        flood_burst.insert(flood_burst.end(), flood_payload.begin(), flood_payload.end());
      }
    }
    const auto interval = self->opt.ping_interval;
    const bool pinging = interval.count() > 0;
    // The outbox and the ping timer wake one signal; the timer is set once per ping.
    auto wake = rt::Notify::make();
    rx.set_listener(wake);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next_ping = Clock::now() + interval;
    auto arm = [&] {
      timer.expires_at(next_ping);
      timer.async_wait([wake](error_code ec) {
        if (!ec) wake->notify();
      });
    };
    if (pinging) arm();
    bool closing = false;  // our close went out: nothing more follows it
    bool corked = false;
    // A binary message sent while more wait may stay in the connection's
    // write buffer until the next send writes it (every other kind of send
    // writes what is held along with it); the last one waiting is written at
    // once, so the writer never idles with a message held back.
    for (;;) {
      if (pinging && !closing && Clock::now() >= next_ping) {
        next_ping = Clock::now() + interval;
        arm();
        if (self->forwarding.load() && co_await conn->send_ping()) break;
      }
      Out o;
      auto r = rx.try_recv(o);
      if (r == rt::TryRecv::Closed) break;
      if (r == rt::TryRecv::Empty && flood && !closing) {
        if (flood_burst.empty()) {
          if (co_await conn->send_ping(flood_payload)) break;
          continue;
        }
        // Between whole messages, as raw bytes are; a full socket is waited
        // on a millisecond at a time, and after each burst the strand's other
        // work gets its turn.
        if (co_await conn->flush()) break;
        std::size_t at = 0;
        while (at < flood_burst.size()) {
          const ssize_t n = ::send(fd, flood_burst.data() + at, flood_burst.size() - at, MSG_NOSIGNAL);
          if (n > 0) {
            at += static_cast<std::size_t>(n);
          } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
            co_await pause.async_wait(asio::use_awaitable);
          } else {
            break;
          }
        }
        if (at < flood_burst.size()) break;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        continue;
      }
      if (r == rt::TryRecv::Empty) {
        if (corked) {
          conn->set_cork(false);
          corked = false;
        }
        co_await wake->wait();
        continue;
      }
      // More waiting behind this one: let them share TCP segments.
      if (!corked && rx.size() > 0) {
        conn->set_cork(true);
        corked = true;
      }
      if (closing) continue;
      error_code ec;
      switch (o.kind) {
        case Out::Kind::Binary:
          ec = co_await conn->send_binary(std::move(o.bytes), rx.size() > 0 ? ws::Flush::Later : ws::Flush::Now);
          break;
        case Out::Kind::Text: ec = co_await conn->send_text(std::move(o.text)); break;
        case Out::Kind::Pong: ec = co_await conn->send_pong(); break;
        case Out::Kind::Close:
          ec = co_await conn->send_close(o.code, std::move(o.text));
          closing = true;
          break;
        case Out::Kind::Raw:
          // Between two whole messages (whatever is held goes out first), so
          // the bytes are what the peer's next frame header is read from.
          // Only ever a few bytes; the socket is non-blocking (the
          // connection writes at once when it can), so a full one is
          // waited on here for a moment.
          if ((ec = co_await conn->flush())) break;
          for (std::size_t at = 0; at < o.bytes.size() && !ec;) {
            const ssize_t n = ::send(fd, o.bytes.data() + at, o.bytes.size() - at, MSG_NOSIGNAL);
            if (n > 0) {
              at += static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
              pollfd p{fd, POLLOUT, 0};
              if (::poll(&p, 1, 5000) <= 0) ec = asio::error::broken_pipe;
            } else {
              ec = asio::error::broken_pipe;
            }
          }
          break;
      }
      if (ec) break;
    }
    // A side we cannot write to is gone: end its reader too.
    conn->close_transport();
  }

  bool join(const std::shared_ptr<Side>& side, rt::Sender<Out> tx) {
    std::lock_guard lk(m);
    if (stopping) return false;
    side->outbox = std::move(tx);
    Room& room = rooms[side->token];
    if (side->role == Role::Customer) {
      room.customers.push_back(side);
      side->outbox.force_send(text_out(presence(!room.technicians.empty())));
    } else {
      room.technicians.push_back(side);
      for (auto& c : room.customers) c->outbox.force_send(text_out(presence(true)));
    }
    ++generation;
    cv.notify_all();
    return true;
  }

  void leave(const std::shared_ptr<Side>& side) {
    {
      std::lock_guard lk(m);
      auto it = rooms.find(side->token);
      if (it != rooms.end()) {
        Room& room = it->second;
        auto& list = side->role == Role::Customer ? room.customers : room.technicians;
        std::erase(list, side);
        if (side->role == Role::Technician && room.technicians.empty())
          for (auto& c : room.customers) c->outbox.force_send(text_out(presence(false)));
        if (room.customers.empty() && room.technicians.empty()) rooms.erase(it);
      }
      side->outbox.reset();
      ++generation;
      cv.notify_all();
    }
    side->conn->close_transport();
  }

  rt::Sender<Out> peer_of(const Side& side) const {
    std::lock_guard lk(m);
    auto it = rooms.find(side.token);
    if (it == rooms.end()) return {};
    const auto& list = side.role == Role::Customer ? it->second.technicians : it->second.customers;
    if (list.empty()) return {};
    return list.back()->outbox;
  }

  // Runs `f` on the newest customer side of `token` (all of them when `all`).
  template <class F>
  void with_customers(const std::string& token, bool all, F f) {
    std::lock_guard lk(m);
    auto it = rooms.find(token);
    if (it == rooms.end() || it->second.customers.empty()) return;
    if (all) {
      for (auto& c : it->second.customers) f(*c);
    } else {
      f(*it->second.customers.back());
    }
  }

  void shutdown() {
    {
      std::lock_guard lk(m);
      stopping = true;
      accept_task.abort();
      for (auto& [id, task] : connections) task.abort();
      for (auto& [token, room] : rooms) {
        for (auto& s : room.customers) s->conn->close_transport();
        for (auto& s : room.technicians) s->conn->close_transport();
      }
    }
    asio::post(accept_strand, [self = shared_from_this()] {
      error_code ignored;
      self->acceptor.close(ignored);
    });
    if (on_io_thread(ex)) return;  // cannot wait for the threads we would block
    std::unique_lock lk(m);
    cv.wait_for(lk, SHUTDOWN_LIMIT, [this] { return live == 0; });
  }
};

TestRelay::TestRelay(asio::any_io_executor executor, Options options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {
  impl_->start();
}

TestRelay::~TestRelay() { impl_->shutdown(); }

std::uint16_t TestRelay::port() const { return impl_->port; }

std::string TestRelay::base_url() const {
  return std::string(impl_->opt.tls ? "wss://" : "ws://") + impl_->host + ":" + std::to_string(impl_->port);
}

std::string TestRelay::customer_url(const std::string& token) const {
  return base_url() + "/bridge?token=" + percent_encode(token);
}

std::string TestRelay::technician_url(const std::string& token) const {
  return base_url() + "/technician?token=" + percent_encode(token);
}

void TestRelay::refuse_with(unsigned status, ws::RefusalForm form) {
  impl_->refusal_form.store(form);
  impl_->refuse.store(status);
}

void TestRelay::close_customers_at_once(std::uint16_t code, std::string reason) {
  std::lock_guard lk(impl_->m);
  impl_->close_at_once = ws::CloseFrame{code, std::move(reason)};
}

void TestRelay::set_forwarding(bool on) { impl_->forwarding.store(on); }

void TestRelay::send_binary_to_customer(const std::string& token, rt::ByteBuffer bytes) {
  impl_->with_customers(token, false, [&bytes](Side& c) {
    Out o;
    o.bytes = std::move(bytes);
    c.outbox.force_send(std::move(o));
  });
}

void TestRelay::send_text_to_customer(const std::string& token, std::string text) {
  impl_->with_customers(token, false, [&text](Side& c) { c.outbox.force_send(text_out(std::move(text))); });
}

void TestRelay::send_pong_to_customer(const std::string& token) {
  impl_->with_customers(token, false, [](Side& c) {
    Out o;
    o.kind = Out::Kind::Pong;
    c.outbox.force_send(std::move(o));
  });
}

void TestRelay::close_customer(const std::string& token, std::uint16_t code, std::string reason) {
  impl_->with_customers(token, true, [&](Side& c) {
    Out o;
    o.kind = Out::Kind::Close;
    o.code = code;
    o.text = reason;
    c.outbox.force_send(std::move(o));
  });
}

void TestRelay::corrupt_customer(const std::string& token) {
  impl_->with_customers(token, true, [](Side& c) {
    Out o;
    o.kind = Out::Kind::Raw;
    // FIN with the reserved opcode 3 and an empty payload: no WebSocket
    // client accepts it.
    o.bytes = {0x83, 0x00};
    c.outbox.force_send(std::move(o));
  });
}

void TestRelay::drop_customer(const std::string& token) {
  impl_->with_customers(token, true, [](Side& c) { c.conn->close_transport(); });
}

std::vector<std::string> TestRelay::seen_targets() const {
  std::lock_guard lk(impl_->m);
  return impl_->targets;
}

int TestRelay::customer_count(const std::string& token) const {
  std::lock_guard lk(impl_->m);
  auto it = impl_->rooms.find(token);
  return it == impl_->rooms.end() ? 0 : static_cast<int>(it->second.customers.size());
}

bool TestRelay::wait_paired(const std::string& token, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->m);
  return impl_->cv.wait_for(lk, limit, [&] {
    auto it = impl_->rooms.find(token);
    return it != impl_->rooms.end() && !it->second.customers.empty() && !it->second.technicians.empty();
  });
}

}  // namespace nebu::testing
