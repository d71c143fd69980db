// The tasks of the data path on their own: the WebSocket writer, the accept
// loop, and a stream's reader and writer over real loopback sockets.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "helpers.hpp"
#include "mux/duration.hpp"
#include "mux/streams.hpp"
#include "rt/runtime.hpp"
#include "support/log_capture.hpp"

namespace nebu::mux::test {
namespace {

using testing::LogCapture;

struct LocalPair {
  tcp::socket mux_side;
  tcp::socket app_side;
};

asio::awaitable<LocalPair> local_pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex, {kLoopback, 0});
  tcp::socket app(ex);
  co_await app.async_connect(acc.local_endpoint(), asio::use_awaitable);
  auto mux = co_await acc.async_accept(asio::use_awaitable);
  co_return LocalPair{std::move(mux), std::move(app)};
}

// Everything the connection sends until its end, read `piece` bytes at a
// time; nullopt when the end did not come within `limit`.
asio::awaitable<std::optional<Bytes>> read_to_end(tcp::socket& s, std::size_t piece, Clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  Bytes got;
  Bytes buf(piece);
  for (;;) {
    auto r = co_await (s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::use_awaitable));
    if (r.index() == 1) co_return std::nullopt;
    auto [ec, n] = std::get<0>(r);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec == asio::error::eof) co_return got;
    if (ec) co_return std::nullopt;
  }
}

// ------------------------------------------------------------ writer task

// A ws_writer_task sending on the client end of a WebSocket pair, with its
// frame queue and its report channel.
struct WriterRig {
  Pair p;
  rt::Sender<Bytes> tx;
  rt::Receiver<std::string> reports;
  rt::Task task;

  // Queues large frames until the queue is full: with a peer that reads
  // nothing, a send soon cannot finish.
  void flood() {
    const Bytes big = Frame::data(1, Bytes(60000, 0x42)).encode();
    for (int i = 0; i < 500; ++i)
      if (tx.try_send(Bytes(big)) != rt::TrySend::Ok) break;
  }
};

asio::awaitable<WriterRig> start_writer(std::chrono::steady_clock::duration limit = WRITE_LIMIT) {
  auto p = co_await connect_pair();
  auto [tx, rx] = rt::make_queue<Bytes>(WRITER_QUEUE_FRAMES);
  auto [etx, erx] = rt::make_queue<std::string>(1);
  auto task = rt::spawn(p.client->executor(), ws_writer_task(std::move(rx), p.client, std::move(etx), limit));
  co_return WriterRig{std::move(p), std::move(tx), std::move(erx), std::move(task)};
}

TEST(WsWriterTask, SendsEachFrameAsOneMessageAndEndsQuietlyWhenTheQueueCloses) {
  rt::Runtime rt(2, 1);
  testing::run_on(rt.make_strand(), []() -> asio::awaitable<void> {
    auto w = co_await start_writer();
    EXPECT_TRUE(co_await w.tx.send(Frame::data(9, bytes_of("abc")).encode()));
    EXPECT_TRUE(co_await w.tx.send(Frame::close(9).encode()));
    Peer peer{w.p.server};
    auto f1 = co_await peer.frame();
    auto f2 = co_await peer.frame();
    EXPECT_TRUE(f1 && *f1 == Frame::data(9, bytes_of("abc")));
    EXPECT_TRUE(f2 && *f2 == Frame::close(9));
    w.tx.reset();
    co_await w.task.join();
    std::string text;
    EXPECT_EQ(w.reports.try_recv(text), rt::TryRecv::Closed);  // no report
  }());
}

TEST(WsWriterTask, TheLastFramesOfABurstAreNotHeldBack) {
  // Frames queued behind the one being sent share TCP segments (the socket is
  // corked meanwhile). Once the queue is empty the rest must go out at once:
  // a socket left corked would hold the tail of the burst for 200 ms.
  rt::Runtime rt(2, 1);
  testing::run_on(rt.make_strand(), []() -> asio::awaitable<void> {
    auto w = co_await start_writer();
    Peer peer{w.p.server};
    for (int round = 0; round < 3; ++round) {
      const auto t0 = std::chrono::steady_clock::now();
      for (std::uint32_t i = 0; i < 40; ++i) EXPECT_EQ(w.tx.try_send(Frame::data(i, bytes_of("burst")).encode()), rt::TrySend::Ok);
      for (std::uint32_t i = 0; i < 40; ++i) {
        auto f = co_await peer.frame();
        EXPECT_TRUE(f && *f == Frame::data(i, bytes_of("burst")));
      }
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 150ms) << "round " << round;
    }
    w.tx.reset();
    co_await w.task.join();
  }());
}

// Frames that wait behind one another may share one write; the last one
// of each group must still go out with nothing sent after it. Each group is
// queued at once and must arrive whole before the next is queued.
TEST(WsWriterTask, EveryGroupOfFramesArrivesWithNothingQueuedAfterIt) {
  rt::Runtime rt(2, 1);
  testing::run_on(rt.make_strand(), []() -> asio::awaitable<void> {
    auto w = co_await start_writer();
    Peer peer{w.p.server};
    std::uint32_t next = 0;
    for (int group = 0; group < 24; ++group) {
      std::vector<Frame> sent;
      for (int i = 0; i <= group % 6; ++i) {
        const std::size_t size = (group + i) % 3 == 0 ? READ_CHUNK : static_cast<std::size_t>(1 + group * 7 + i);
        sent.push_back(Frame::data(next++, Bytes(size, static_cast<std::uint8_t>(group))));
      }
      for (const auto& f : sent) EXPECT_EQ(w.tx.try_send(f.encode()), rt::TrySend::Ok);
      for (std::size_t i = 0; i < sent.size(); ++i) {
        auto f = co_await peer.frame(2s);
        EXPECT_TRUE(f && *f == sent[i]) << "group " << group << ", frame " << i << " of " << sent.size();
        if (!f) co_return;
      }
    }
    w.tx.reset();
    co_await w.task.join();
  }());
}

TEST(WsWriterTask, AnOverdueSendIsReportedAsBlocked) {
  rt::Runtime rt(2, 1);
  testing::run_on(rt.make_strand(), []() -> asio::awaitable<void> {
    // The relay's end reads nothing: once the socket buffers are full the
    // next send cannot finish.
    auto w = co_await start_writer(300ms);
    w.flood();
    auto text = co_await recv_within(w.reports, 20s);
    EXPECT_EQ(text, std::optional<std::string>("websocket write blocked for 300ms; path is dead"));
    co_await w.task.join();
    // The writer is gone: its queue is closed for senders.
    EXPECT_FALSE(co_await w.tx.send(Bytes{1}));
  }());
  EXPECT_EQ(duration_debug(WRITE_LIMIT), "15s");  // the limit's text in the application
}

TEST(WsWriterTask, SendsThatFinishAreNeverOverdueHoweverLongTheWriterRuns) {
  // The watchdog is armed at an earlier send's deadline and moves on to the
  // current send's when it fires: a writer that keeps sending for many times
  // its limit is not reported, and a send that then stalls still is.
  rt::Runtime rt(2, 1);
  testing::run_on(rt.make_strand(), []() -> asio::awaitable<void> {
    auto w = co_await start_writer(100ms);
    Peer peer{w.p.server};
    const auto until = Clock::now() + 600ms;
    int sent = 0;
    while (Clock::now() < until) {
      EXPECT_TRUE(co_await w.tx.send(Frame::data(3, Bytes(4096, 0x11)).encode()));
      ++sent;
      auto f = co_await peer.frame();
      EXPECT_TRUE(f && *f == Frame::data(3, Bytes(4096, 0x11)));
      std::string text;
      EXPECT_EQ(w.reports.try_recv(text), rt::TryRecv::Empty) << text;
    }
    EXPECT_GT(sent, 10);
    // Now the peer stops reading.
    w.flood();
    auto text = co_await recv_within(w.reports, 20s);
    EXPECT_EQ(text, std::optional<std::string>("websocket write blocked for 100ms; path is dead"));
    co_await w.task.join();
  }());
}

// A full socket lets its writer go on only once a good part of its send
// buffer has drained, and that buffer grows to megabytes: a peer that reads a
// few hundred KB/s keeps a single send waiting for seconds while bytes flow
// all along. That is a slow path, not a dead one. The writer gets 12 MiB of
// numbered frames (more than the buffers on the way hold) and a 1 s limit;
// the peer reads them at about 400 KB/s for six limits. The peer's receive
// buffer is kept to a common size: one that has grown to many megabytes
// gives its room back to the sender only in pieces of a sixteenth of it,
// which at this rate would come further apart than the limit.
struct SlowPeer {
  static constexpr std::uint32_t kFrames = 384;
  static Frame frame_of(std::uint32_t i) { return Frame::data(i, Bytes(READ_CHUNK, static_cast<std::uint8_t>(i))); }

  WriterRig w;
  std::uint32_t next = 0;     // frames read, all in order
  Clock::time_point last_read;

  static asio::awaitable<SlowPeer> start() {
    SlowPeer s{co_await start_writer(1s), 0, {}};
    const int rcvbuf = 512 * 1024;
    EXPECT_EQ(::setsockopt(s.w.p.server_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf), 0);
    for (std::uint32_t i = 0; i < kFrames; ++i) EXPECT_EQ(s.w.tx.try_send(frame_of(i).encode()), rt::TrySend::Ok);
    co_return s;
  }
  // Reads at the slow rate for `paced`, then at full speed until `total`
  // frames are read; false once the writer has reported (which ends it).
  // The rate is kept on average, so that a pause of the host is made up for
  // rather than felt as a stall.
  asio::awaitable<bool> read(Clock::duration paced, std::uint32_t total) {
    constexpr double kBytesPerSecond = 400e3;
    Peer peer{w.p.server};
    const auto start = Clock::now();
    std::size_t taken = 0;
    while (next < total) {
      if (Clock::now() < start + paced) {
        const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(static_cast<double>(taken) / kBytesPerSecond));
        if (due > Clock::now()) co_await testing::sleep_for(due - Clock::now());
      }
      std::string text;
      if (w.reports.try_recv(text) != rt::TryRecv::Empty) {
        ADD_FAILURE() << "the writer ended after " << next << " frames: " << text;
        co_return false;
      }
      auto f = co_await peer.frame(10s);
      EXPECT_TRUE(f && *f == frame_of(next)) << "frame " << next;
      if (!f) co_return false;
      last_read = Clock::now();
      taken += READ_CHUNK;
      ++next;
    }
    co_return true;
  }
};

TEST(WsWriterTask, APeerThatReadsSlowlyButSteadilyKeepsTheConnection) {
  rt::Runtime rt(2, 1);
  testing::run_on(rt.make_strand(), []() -> asio::awaitable<void> {
    auto s = co_await SlowPeer::start();
    EXPECT_TRUE(co_await s.read(6s, SlowPeer::kFrames));
    s.w.tx.reset();
    co_await s.w.task.join();
    std::string text;
    EXPECT_EQ(s.w.reports.try_recv(text), rt::TryRecv::Closed) << text;  // ended without a report
  }());
}

TEST(WsWriterTask, APeerThatStopsReadingAfterReadingSlowlyIsCutNoSoonerThanTheLimitAfterItsLastRead) {
  rt::Runtime rt(2, 1);
  testing::run_on(rt.make_strand(), []() -> asio::awaitable<void> {
    auto s = co_await SlowPeer::start();
    // Four limits slowly, then a burst, then nothing more while the writer
    // still has most of its frames to send. The burst makes the peer's last
    // reads reach its socket: frames read slowly may come out of the peer's
    // own buffers, which the writer's transport does not see being emptied.
    if (!co_await s.read(4s, 80)) co_return;
    auto text = co_await recv_within(s.w.reports, 20s);
    EXPECT_EQ(text, std::optional<std::string>("websocket write blocked for 1s; path is dead"));
    // (Less a little: the socket gave the last bytes up a moment before they
    // reached this test.)
    EXPECT_GE(Clock::now() - s.last_read, 1s - 250ms);
    co_await s.w.task.join();
  }());
}

TEST(WsWriterTask, AFailedSendIsReportedWithTheClientsText) {
  rt::Runtime rt(2, 1);
  testing::run_on(rt.make_strand(), []() -> asio::awaitable<void> {
    auto w = co_await start_writer();
    ::shutdown(w.p.client_fd, SHUT_WR);
    EXPECT_TRUE(co_await w.tx.send(Frame::ping().encode()));
    auto text = co_await recv_within(w.reports, 5s);
    EXPECT_EQ(text, std::optional<std::string>("websocket write failed: Broken pipe"));
    co_await w.task.join();
  }());
}

// ------------------------------------------------------------ accept loop

TEST(AcceptLoop, GivesOddIdsInOrderAndLogsThePeer) {
  auto logs = LogCapture::install();
  rt::Runtime rt(2, 1);
  testing::run_on(rt.make_strand(), []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto listener = std::make_shared<tcp::acceptor>(ex, tcp::endpoint{kLoopback, 0});
    auto [tx, rx] = rt::make_queue<Accepted>(ACCEPT_QUEUE_ENTRIES);
    auto loop = rt::spawn(asio::make_strand(ex), accept_loop(listener, std::move(tx)));
    std::vector<std::uint32_t> ids;
    std::vector<tcp::socket> clients;
    for (int i = 0; i < 3; ++i) {
      clients.emplace_back(ex);
      co_await clients.back().async_connect(listener->local_endpoint(), asio::use_awaitable);
      auto a = co_await rx.recv();
      if (!a) co_return;
      ids.push_back(a->id);
      EXPECT_EQ(a->socket.remote_endpoint().port(), clients.back().local_endpoint().port());
    }
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 3, 5}));
    co_await rt::stop_task(loop);
  }());
  auto seen = logs->with_message("local connection accepted");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].level, logging::LogLevel::Debug);
  EXPECT_EQ(seen[0].target, "nebu_bridge_core::mux");
  EXPECT_EQ(seen[0].get("stream"), "1");
  EXPECT_EQ(seen[2].get("stream"), "5");
  EXPECT_EQ(seen[0].get("peer").rfind("127.0.0.1:", 0), 0u) << seen[0].get("peer");
  // Stopping the loop while it waits for a connection is no failure.
  EXPECT_TRUE(logs->with_message("local accept failed").empty());
  LogCapture::uninstall();
}

TEST(AcceptLoop, IdsWrapFrom4294967295To1AndAClosedQueueEndsTheLoop) {
  rt::Runtime rt(2, 1);
  testing::run_on(rt.make_strand(), []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto listener = std::make_shared<tcp::acceptor>(ex, tcp::endpoint{kLoopback, 0});
    auto [tx, rx] = rt::make_queue<Accepted>(ACCEPT_QUEUE_ENTRIES);
    auto loop = rt::spawn(asio::make_strand(ex), accept_loop(listener, std::move(tx), 4294967293u));
    std::vector<std::uint32_t> ids;
    std::vector<tcp::socket> clients;
    for (int i = 0; i < 3; ++i) {
      clients.emplace_back(ex);
      co_await clients.back().async_connect(listener->local_endpoint(), asio::use_awaitable);
      auto a = co_await rx.recv();
      if (!a) co_return;
      ids.push_back(a->id);
    }
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{4294967293u, 4294967295u, 1u}));
    // The run has let go of the queue: the next connection is dropped and the loop ends.
    rx.reset();
    tcp::socket last(ex);
    co_await last.async_connect(listener->local_endpoint(), asio::use_awaitable);
    EXPECT_TRUE(co_await ends_within(last, 5s));
    auto done = co_await (loop.join() || testing::sleep_for(5s));
    EXPECT_EQ(done.index(), 0u);
  }());
}

TEST(AcceptLoop, AFailedAcceptIsLoggedAndRetried200msLater) {
  auto logs = LogCapture::install();
  rt::Runtime rt(2, 1);
  testing::run_on(rt.make_strand(), []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto listener = std::make_shared<tcp::acceptor>(ex);  // never opened: every accept fails
    auto [tx, rx] = rt::make_queue<Accepted>(ACCEPT_QUEUE_ENTRIES);
    auto loop = rt::spawn(asio::make_strand(ex), accept_loop(listener, std::move(tx)));
    co_await testing::sleep_for(500ms);
    co_await rt::stop_task(loop);
  }());
  auto warns = logs->with_message("local accept failed");
  // Attempts at about 0, 200 and 400 ms.
  EXPECT_GE(warns.size(), 2u);
  EXPECT_LE(warns.size(), 3u);
  if (!warns.empty()) {
    EXPECT_EQ(warns[0].level, logging::LogLevel::Warn);
    EXPECT_FALSE(warns[0].get("error").empty());
    EXPECT_NE(warns[0].get("error").front(), '"');  // display form
  }
  LogCapture::uninstall();
}

// ------------------------------------------------------------ stream tasks

struct StreamRig {
  std::shared_ptr<StreamTable> table = std::make_shared<StreamTable>();
  std::shared_ptr<TunnelStats> stats = std::make_shared<TunnelStats>();
  rt::Sender<Bytes> writer_tx;
  rt::Receiver<Bytes> writer_rx;
  explicit StreamRig(std::size_t writer_queue = WRITER_QUEUE_FRAMES) {
    auto [tx, rx] = rt::make_queue<Bytes>(writer_queue);
    writer_tx = std::move(tx);
    writer_rx = std::move(rx);
  }
  // The frames the reader queued, up to and including its Close.
  asio::awaitable<std::vector<Bytes>> frames_until_close(Clock::duration limit = 5s) {
    std::vector<Bytes> out;
    for (;;) {
      auto f = co_await recv_within(writer_rx, limit);
      if (!f) co_return out;
      out.push_back(std::move(*f));
      if (out.back().size() >= 2 && out.back()[1] == static_cast<std::uint8_t>(FrameKind::Close)) co_return out;
    }
  }
};

TEST(LocalReader, OneByteBecomesAnElevenByteDataFrame) {
  rt::Runtime rt(2, 1);
  testing::run_on(rt.make_strand(), []() -> asio::awaitable<void> {
    StreamRig rig;
    auto lp = co_await local_pair();
    co_await register_stream(0x01020304, std::move(lp.mux_side), rig.table, rig.writer_tx, rig.stats);
    EXPECT_EQ(rig.table->size(), 1u);
    co_await asio::async_write(lp.app_side, asio::buffer("Z", 1), asio::use_awaitable);
    auto f = co_await recv_within(rig.writer_rx, 5s);
    EXPECT_EQ(f, std::optional<Bytes>(Bytes{1, 4, 1, 2, 3, 4, 0, 0, 0, 1, 'Z'}));
    EXPECT_EQ(rig.stats->bytes_up.load(), 1u);
    lp.app_side.shutdown(tcp::socket::shutdown_send);
    auto rest = co_await rig.frames_until_close();
    EXPECT_EQ(rest, (std::vector<Bytes>{Frame::close(0x01020304).encode()}));
    co_await testing::sleep_for(50ms);
    EXPECT_EQ(rig.table->size(), 0u);  // the reader removed its entry
  }());
}

TEST(LocalReader, ABurstIsSplitIntoChunksOfAtMost32768Bytes) {
  rt::Runtime rt(2, 1);
  testing::run_on(rt.make_strand(), []() -> asio::awaitable<void> {
    StreamRig rig;
    auto lp = co_await local_pair();
    co_await register_stream(3, std::move(lp.mux_side), rig.table, rig.writer_tx, rig.stats);
    Bytes burst(100000);
    for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    co_await asio::async_write(lp.app_side, asio::buffer(burst), asio::use_awaitable);
    lp.app_side.shutdown(tcp::socket::shutdown_send);
    auto frames = co_await rig.frames_until_close();
    Bytes joined;
    std::size_t data_frames = 0;
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
      EXPECT_LE(frames[i].size(), READ_BUFFER_LEN);
      auto f = Frame::decode(frames[i]);
      EXPECT_TRUE(f && f->kind() == FrameKind::Data && f->stream_id() == 3u);
      if (!f) co_return;
      auto& d = std::get<Frame::Data>(f->v).payload;
      joined.insert(joined.end(), d.begin(), d.end());
      ++data_frames;
    }
    EXPECT_GE(data_frames, 4u);
    EXPECT_EQ(joined, burst);
    EXPECT_EQ(rig.stats->bytes_up.load(), 100000u);
    EXPECT_EQ(frames.back(), Frame::close(3).encode());
  }());
}

// Data already waiting in full: each read takes the whole chunk, so the
// frames are exactly 10 + 32768 bytes, and the rest comes last.
TEST(LocalReader, AReadOf32768BytesBecomesAFrameOf32778Bytes) {
  rt::Runtime rt(2, 1);
  testing::run_on(rt.make_strand(), []() -> asio::awaitable<void> {
    StreamRig rig;
    auto lp = co_await local_pair();
    Bytes burst(2 * 32768 + 5000);
    for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<std::uint8_t>(i % 253);
    co_await asio::async_write(lp.app_side, asio::buffer(burst), asio::use_awaitable);
    for (int i = 0; i < 200 && lp.mux_side.available() < burst.size(); ++i) co_await testing::sleep_for(5ms);
    EXPECT_EQ(lp.mux_side.available(), burst.size());
    co_await register_stream(9, std::move(lp.mux_side), rig.table, rig.writer_tx, rig.stats);
    lp.app_side.shutdown(tcp::socket::shutdown_send);
    auto frames = co_await rig.frames_until_close();
    EXPECT_EQ(frames.size(), 4u);
    if (frames.size() != 4u) co_return;
    EXPECT_EQ(frames[0].size(), 32778u);
    EXPECT_EQ(Bytes(frames[0].begin(), frames[0].begin() + 10), (Bytes{1, 4, 0, 0, 0, 9, 0, 0, 0x80, 0}));
    EXPECT_EQ(frames[1].size(), 32778u);
    EXPECT_EQ(frames[2].size(), 10u + 5000u);
    EXPECT_EQ(Bytes(frames[2].begin() + 10, frames[2].end()), Bytes(burst.end() - 5000, burst.end()));
    EXPECT_EQ(frames[3], Frame::close(9).encode());
  }());
}

// Writes `bytes` into `app` and waits until `mux` holds all of them unread.
asio::awaitable<bool> park(tcp::socket& app, tcp::socket& mux, const Bytes& bytes) {
  mux.set_option(asio::socket_base::receive_buffer_size(1 << 20));
  co_await asio::async_write(app, asio::buffer(bytes), asio::use_awaitable);
  for (int i = 0; i < 200 && mux.available() < bytes.size(); ++i) co_await testing::sleep_for(5ms);
  co_return mux.available() == bytes.size();
}

Bytes patterned(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 11);
  return b;
}

// However much the connection already holds, and however many frame buffers
// one read fills, the frames are those of one read per 32768 bytes: full
// frames in order, the rest last, each with its own exact header.
TEST(LocalReader, ABurstAlreadyWaitingBecomesTheFramesOfOneReadPer32768Bytes) {
  rt::Runtime rt(2, 1);
  testing::run_on(rt.make_strand(), []() -> asio::awaitable<void> {
    const std::size_t K = READ_CHUNK;
    for (std::size_t size : {std::size_t{1}, K - 1, K, K + 1, 3 * K + 1, 4 * K, 4 * K + 1, 9 * K + 5000}) {
      StreamRig rig;
      auto lp = co_await local_pair();
      const Bytes burst = patterned(size);
      EXPECT_TRUE(co_await park(lp.app_side, lp.mux_side, burst)) << size;
      const std::uint32_t id = 0x0A0B0C0D;
      co_await register_stream(id, std::move(lp.mux_side), rig.table, rig.writer_tx, rig.stats);
      lp.app_side.shutdown(tcp::socket::shutdown_send);
      auto frames = co_await rig.frames_until_close();
      const std::size_t data_frames = (size + K - 1) / K;
      EXPECT_EQ(frames.size(), data_frames + 1) << size;
      if (frames.size() != data_frames + 1) co_return;
      for (std::size_t i = 0; i < data_frames; ++i) {
        const std::size_t len = std::min(K, size - i * K);
        Bytes want{1, 4, 0x0A, 0x0B, 0x0C, 0x0D, 0, 0, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
        const auto from = burst.begin() + static_cast<std::ptrdiff_t>(i * K);
        want.insert(want.end(), from, from + static_cast<std::ptrdiff_t>(len));
        EXPECT_TRUE(frames[i] == want) << size << ": frame " << i << " of " << frames[i].size() << " bytes";
      }
      EXPECT_EQ(frames.back(), Frame::close(id).encode()) << size;
      EXPECT_EQ(rig.stats->bytes_up.load(), size);
    }
  }());
}

// A read that filled several frames still queues them one by one, each
// waiting for room: a full writer queue holds back the rest, in order.
TEST(LocalReader, AFullWriterQueueHoldsBackTheRestOfARead) {
  rt::Runtime rt(2, 1);
  testing::run_on(rt.make_strand(), []() -> asio::awaitable<void> {
    StreamRig rig(2);
    auto lp = co_await local_pair();
    const Bytes burst = patterned(7 * READ_CHUNK + 99);
    EXPECT_TRUE(co_await park(lp.app_side, lp.mux_side, burst));
    co_await register_stream(5, std::move(lp.mux_side), rig.table, rig.writer_tx, rig.stats);
    lp.app_side.shutdown(tcp::socket::shutdown_send);
    Bytes joined;
    for (;;) {
      co_await testing::sleep_for(20ms);
      EXPECT_LE(rig.writer_rx.size(), 2u);
      auto f = co_await recv_within(rig.writer_rx, 5s);
      EXPECT_TRUE(f);
      if (!f) co_return;
      auto frame = Frame::decode(*f);
      EXPECT_TRUE(frame);
      if (!frame || frame->kind() == FrameKind::Close) break;
      const auto& payload = std::get<Frame::Data>(frame->v).payload;
      EXPECT_LE(payload.size(), READ_CHUNK);
      joined.insert(joined.end(), payload.begin(), payload.end());
    }
    EXPECT_TRUE(joined == burst);
  }());
}

TEST(LocalReader, AConnectionClosedWithoutDataGivesOneCloseAndNoLog) {
  auto logs = LogCapture::install();
  rt::Runtime rt(2, 1);
  testing::run_on(rt.make_strand(), []() -> asio::awaitable<void> {
    StreamRig rig;
    auto lp = co_await local_pair();
    co_await register_stream(11, std::move(lp.mux_side), rig.table, rig.writer_tx, rig.stats);
    lp.app_side.close();
    auto frames = co_await rig.frames_until_close();
    EXPECT_EQ(frames, (std::vector<Bytes>{Frame::close(11).encode()}));
    EXPECT_FALSE(co_await recv_within(rig.writer_rx, 100ms));
  }());
  EXPECT_EQ(logs->count("local read ended"), 0u);
  LogCapture::uninstall();
}

TEST(LocalReader, AReadErrorIsTracedThenClosed) {
  auto logs = LogCapture::install();
  rt::Runtime rt(2, 1);
  testing::run_on(rt.make_strand(), []() -> asio::awaitable<void> {
    StreamRig rig;
    auto lp = co_await local_pair();
    co_await register_stream(13, std::move(lp.mux_side), rig.table, rig.writer_tx, rig.stats);
    lp.app_side.set_option(asio::socket_base::linger(true, 0));
    lp.app_side.close();  // a reset
    auto frames = co_await rig.frames_until_close();
    EXPECT_EQ(frames, (std::vector<Bytes>{Frame::close(13).encode()}));
  }());
  auto ended = logs->with_message("local read ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].level, logging::LogLevel::Trace);
  EXPECT_EQ(ended[0].get("stream"), "13");
  EXPECT_EQ(ended[0].get("error"), "Connection reset by peer");
  LogCapture::uninstall();
}

TEST(LocalReader, AClosedWriterQueueEndsTheStreamAtTheNextRead) {
  rt::Runtime rt(2, 1);
  testing::run_on(rt.make_strand(), []() -> asio::awaitable<void> {
    StreamRig rig;
    auto lp = co_await local_pair();
    co_await register_stream(15, std::move(lp.mux_side), rig.table, rig.writer_tx, rig.stats);
    rig.writer_rx.reset();  // the WebSocket writer is gone
    co_await asio::async_write(lp.app_side, asio::buffer("late", 4), asio::use_awaitable);
    co_await testing::sleep_for(100ms);
    EXPECT_EQ(rig.table->size(), 0u);  // the reader ended and removed its entry...
    // ...which closed the stream queue: the local writer half-closed.
    EXPECT_TRUE(co_await ends_within(lp.app_side, 5s));
  }());
}

// A local side that stops reading leaves its stream queue holding 128
// payloads; a writer that gets bytes into the connection counts as moving.
TEST(LocalWriter, AStuckConnectionLeavesExactly128PayloadsQueued) {
  rt::Runtime rt(2, 1);
  testing::run_on(rt.make_strand(), []() -> asio::awaitable<void> {
    StreamRig rig;
    auto lp = co_await local_pair();
    // A small send buffer: the writer is stuck after a few payloads.
    lp.mux_side.set_option(asio::socket_base::send_buffer_size(16384));
    co_await register_stream(19, std::move(lp.mux_side), rig.table, rig.writer_tx, rig.stats);
    auto entry = rig.table->lookup(19);
    EXPECT_TRUE(entry && entry->progress);
    if (!entry) co_return;
    const auto registered = entry->progress->last();
    // Fill until the queue is full, again and again until the writer cannot
    // write more (its connection's buffers are full).
    bool stuck = false;
    auto last = registered;
    for (int round = 0; round < 100 && !stuck; ++round) {
      while (entry->sender.try_send(Bytes(16384, 0x44)) == rt::TrySend::Ok) {
      }
      last = entry->progress->last();
      co_await testing::sleep_for(100ms);
      stuck = entry->progress->last() == last && entry->sender.size() == STREAM_QUEUE_PAYLOADS;
    }
    EXPECT_TRUE(stuck);
    EXPECT_GT(last, registered);  // it took and wrote payloads first
    EXPECT_EQ(entry->sender.size(), 128u);
    EXPECT_EQ(entry->sender.try_send(Bytes(1, 0x45)), rt::TrySend::Full);
    // Reading on the local side makes room again.
    Bytes sink(65536);
    for (int i = 0; i < 1000 && entry->sender.size() == 128u; ++i)
      co_await lp.app_side.async_read_some(asio::buffer(sink), asio::use_awaitable);
    EXPECT_LT(entry->sender.size(), 128u);
    EXPECT_GT(entry->progress->last(), last);
    entry.reset();
    rig.table->clear();
    lp.app_side.close();
  }());
}

TEST(LocalWriter, WritesQueuedPayloadsThenHalfClosesWhenTheQueueCloses) {
  rt::Runtime rt(2, 1);
  testing::run_on(rt.make_strand(), []() -> asio::awaitable<void> {
    StreamRig rig;
    auto lp = co_await local_pair();
    co_await register_stream(17, std::move(lp.mux_side), rig.table, rig.writer_tx, rig.stats);
    auto entry = rig.table->lookup(17);
    EXPECT_TRUE(entry);
    if (!entry) co_return;
    EXPECT_EQ(entry->sender.try_send(bytes_of("hello ")), rt::TrySend::Ok);
    EXPECT_EQ(entry->sender.try_send(Bytes{}), rt::TrySend::Ok);  // an empty payload is fine
    EXPECT_EQ(entry->sender.try_send(bytes_of("world")), rt::TrySend::Ok);
    entry.reset();
    rig.table->clear();  // as at the run's teardown
    auto got = co_await read_within(lp.app_side, 64, 5s);
    EXPECT_EQ(std::string(got.begin(), got.end()), "hello world");  // then the end
    // The reading half still works: the app can go on sending.
    co_await asio::async_write(lp.app_side, asio::buffer("more", 4), asio::use_awaitable);
    auto f = co_await recv_within(rig.writer_rx, 5s);
    EXPECT_EQ(f, std::optional<Bytes>(Frame::data(17, bytes_of("more")).encode()));
  }());
}

// Payloads queued faster than the connection takes them go out in gathered
// writes that the connection accepts in pieces (a small send buffer and a
// reader that takes little at a time): the bytes must still arrive whole and
// in order, empty payloads included, and the end must follow the last one.
TEST(LocalWriter, GatheredWritesTakenInPiecesArriveWholeAndInOrderThenTheEnd) {
  rt::Runtime rt(2, 1);
  testing::run_on(rt.make_strand(), []() -> asio::awaitable<void> {
    StreamRig rig;
    auto lp = co_await local_pair();
    lp.mux_side.set_option(asio::socket_base::send_buffer_size(16384));
    co_await register_stream(21, std::move(lp.mux_side), rig.table, rig.writer_tx, rig.stats);
    auto entry = rig.table->lookup(21);
    EXPECT_TRUE(entry);
    if (!entry) co_return;
    const auto progress = entry->progress;
    const auto registered = progress->last();
    // Every byte's value follows from its place in the whole stream, so a
    // lost, repeated or misplaced piece shows.
    auto byte_at = [](std::size_t off) { return static_cast<std::uint8_t>((off * 2654435761u) >> 13); };
    const std::size_t sizes[] = {0, 1, 7, 4096, 32768, 65536, 12345, 0, 100, 65535, 32769};
    Bytes expected;
    for (std::size_t i = 0; i < STREAM_QUEUE_PAYLOADS / 2; ++i) {
      Bytes payload(sizes[i % std::size(sizes)]);
      for (std::size_t k = 0; k < payload.size(); ++k) payload[k] = byte_at(expected.size() + k);
      expected.insert(expected.end(), payload.begin(), payload.end());
      EXPECT_EQ(entry->sender.try_send(payload), rt::TrySend::Ok);
    }
    // Far more than the connection holds: the writer is stuck behind it.
    EXPECT_GT(entry->sender.size(), 0u);
    entry.reset();
    rig.table->clear();  // the queue closes behind the last payload
    auto got = co_await read_to_end(lp.app_side, 3000, 10s);
    EXPECT_TRUE(got) << "no end within the limit";
    if (!got) co_return;
    EXPECT_EQ(got->size(), expected.size());
    EXPECT_TRUE(*got == expected);
    EXPECT_GT(progress->last(), registered);
  }());
}

}  // namespace
}  // namespace nebu::mux::test
