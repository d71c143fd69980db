// The log store: the ring, sequence numbers, the log file with its rotation,
// broken locks and concurrent pushes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "helpers.hpp"
#include "logging/log_buffer.hpp"
#include "support/child.hpp"

namespace nebu::logging {

// Breaks a lock the way a failing holder does: it leaves by an exception
// while holding it.
struct LogBufferTestAccess {
  // The ring and the file each have a lock of their own, so a test can break one and watch the
  // other go on.
  static void break_ring_lock(LogBuffer& b) { break_lock(b.ring_); }
  static void break_file_lock(LogBuffer& b) { break_lock(b.file_); }

 private:
  template <class M>
  static void break_lock(M& m) {
    try {
      auto guard = m.lock();
      // The guard is still alive at the throw, so its destructor runs during unwinding; that is
      // what marks the lock as poisoned while also releasing it.
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    // A failed ASSERT in a helper returns only from the helper; the calling test would carry on.
    ASSERT_TRUE(m.is_poisoned());
  }
};

namespace {

using test::read_file;
using test::read_lines;
using test::ScopedEnv;
using test::ScratchDir;

std::vector<std::uint64_t> seqs(const std::vector<LogEntry>& entries) {
  std::vector<std::uint64_t> out;
  for (const auto& e : entries) out.push_back(e.seq);
  return out;
}

// Leaves the numbering to the buffer: the texts run from m0 to m(n-1), whatever sequence numbers
// the entries get.
void push_n(LogBuffer& b, int n) {
  for (int i = 0; i < n; ++i) b.push(LogLevel::Info, "t", "m" + std::to_string(i));
}

TEST(LogBuffer, RingLimitIsAtLeast64) {
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 64}, {10, 64}, {64, 64}, {65, 65}, {3000, 3000}};
  for (auto [capacity, limit] : cases) {
    auto b = LogBuffer::create(capacity);
    EXPECT_EQ(b->max_entries(), limit) << capacity;
    // Goes 36 past the limit. For a capacity of 10 the limit is 64, so 100 entries go in with seq
    // 1 to 100, and 37 to 100 remain.
    push_n(*b, static_cast<int>(limit) + 36);
    auto all = b->since(0);
    ASSERT_EQ(all.size(), limit) << capacity;
    EXPECT_EQ(all.front().seq, 37u);  // the 36 oldest were dropped
    EXPECT_EQ(all.back().seq, limit + 36);
  }
}

// since(n) returns the entries whose seq is greater than n, oldest first. Numbering starts at 1,
// so since(0) returns everything still held.
TEST(LogBuffer, SequenceNumbersAndSince) {
  auto b = LogBuffer::create(3000);
  EXPECT_TRUE(b->since(0).empty());
  b->push(LogLevel::Warn, "mux", "first");
  auto first = b->since(0);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].seq, 1u);
  EXPECT_EQ(first[0].level, LogLevel::Warn);
  EXPECT_EQ(first[0].target, "mux");
  EXPECT_EQ(first[0].message, "first");
  EXPECT_TRUE(std::regex_match(first[0].time, std::regex(R"([0-2]\d:[0-5]\d:[0-6]\d\.\d{3})"))) << first[0].time;

  // With the first push this makes exactly 3000 entries, which fills the ring without dropping
  // any. since(2998) then leaves 2999 and 3000.
  push_n(*b, 2999);
  auto all = b->since(0);
  ASSERT_EQ(all.size(), 3000u);
  EXPECT_EQ(all.front().seq, 1u);
  EXPECT_EQ(b->since(2998).size(), 2u);
  EXPECT_TRUE(b->since(3000).empty());  // the newest: nothing after it
  EXPECT_TRUE(b->since(123456).empty());

  // The 3001st push drops seq 1.
  b->push(LogLevel::Info, "t", "3001st");
  all = b->since(0);
  ASSERT_EQ(all.size(), 3000u);
  EXPECT_EQ(all.front().seq, 2u);
  EXPECT_EQ(all.back().seq, 3001u);
  EXPECT_EQ(all.back().message, "3001st");
  auto s = seqs(all);
  EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
}

TEST(LocalTimeText, TruncatesMillisecondsAndFollowsTheZone) {
  using namespace std::chrono;
  struct Case {
    const char* tz;
    sys_time<microseconds> at;
    const char* want;
  };
  const auto jan = sys_days{2024y / January / 15};
  const auto jul = sys_days{2024y / July / 15};
  // In a POSIX TZ value the sign is reversed, so CET-1 means one hour ahead of UTC. In the first
  // row, rounding 999.9 ms would give 13:04:06.000 instead of 13:04:05.999. The last row lies 750
  // ms before the epoch, where cutting towards zero would land in the wrong second; the time has
  // to be rounded down to 23:59:59 with 250 ms left over.
  const Case cases[] = {
      {"UTC0", jan + 13h + 4min + 5s + 999ms + 900us, "13:04:05.999"},
      {"UTC0", jan + 0s, "00:00:00.000"},
      {"UTC0", jan + 23h + 59min + 59s + 1ms, "23:59:59.001"},
      // Central Europe: one hour ahead in winter, two with daylight saving.
      {"CET-1CEST,M3.5.0,M10.5.0/3", jan + 10h + 30min + 7ms, "11:30:00.007"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", jul + 10h + 30min + 7ms, "12:30:00.007"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", jan + 23h + 500ms, "00:00:00.500"},
      {"UTC0", sys_days{1969y / December / 31} + 23h + 59min + 59s + 250ms, "23:59:59.250"},
  };
  for (const auto& c : cases) {
    // The C library takes over a changed TZ when tzset() is called, so that call has to follow
    // this line. The variable is restored at the end of each iteration, which is why tzset() is
    // called once more after the loop.
    ScopedEnv env("TZ", c.tz);
    ::tzset();
    EXPECT_EQ(local_time_text(time_point_cast<system_clock::duration>(c.at)), c.want) << c.tz;
  }
  ::tzset();
}

TEST(LogBuffer, FileGetsOneLinePerPush) {
  ScratchDir dir;
  // None of the folders a, b and logs exists yet; open_file() has to create them.
  auto path = dir.path() / "a" / "b" / "logs" / "nebu-bridge.log";
  auto b = LogBuffer::create(64);
  b->push(LogLevel::Info, "t", "before the file");
  // open_file() returns an error code that tests false on success. The entry pushed before it
  // stays in the ring but is not written to the file afterwards.
  ASSERT_FALSE(b->open_file(path));
  b->push(LogLevel::Warn, "session", "one");
  b->push(LogLevel::Error, "mux", "two\nhalves");

  // Read while the buffer still has the file open, so push() must not hold a line back in a stream
  // buffer.
  auto text = read_file(path);
  auto entries = b->since(0);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(text, entries[1].format_line() + "\n" + entries[2].format_line() + "\n");
  EXPECT_EQ(text.find('\r'), std::string::npos);

  // A second file takes over; the first one keeps what it had.
  auto other = dir.path() / "other.log";
  ASSERT_FALSE(b->open_file(other));
  b->push(LogLevel::Info, "t", "three");
  EXPECT_EQ(read_file(path), text);
  // Three entries came before, so since(3) returns just the one that went to the second file.
  EXPECT_EQ(read_lines(other), std::vector<std::string>{b->since(3)[0].format_line()});
}

TEST(LogBuffer, RotatesOnlyAboveFiveMiB) {
  struct Case {
    std::uintmax_t size;
    bool rotated;
  };
  // 5 MiB is 5 * 1024 * 1024 = 5,242,880 bytes. A file of exactly that size is still continued,
  // and one byte more moves it aside.
  const Case cases[] = {{0, false}, {5'242'880, false}, {5'242'881, true}, {7'000'000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    ScratchDir dir;
    auto path = dir.path() / "logs" / "nebu-bridge.log";
    auto old = dir.path() / "logs" / "nebu-bridge.log.1";
    std::filesystem::create_directories(path.parent_path());
    {
      // These temporary streams close at the end of their statements, so the text is on disk
      // before the file is resized.
      std::ofstream(path, std::ios::binary) << "x";
      std::ofstream(old, std::ios::binary) << "an older rotation";
    }
    std::filesystem::resize_file(path, c.size);

    auto b = LogBuffer::create(64);
    ASSERT_FALSE(b->open_file(path));
    b->push(LogLevel::Info, "t", "after start");
    auto line = b->since(0)[0].format_line() + "\n";

    if (c.rotated) {
      // The older rotation is replaced: the .1 file now has the size of the file that was moved,
      // and the log starts afresh with the new line.
      EXPECT_EQ(std::filesystem::file_size(old), c.size);
      EXPECT_EQ(read_file(path), line);
    } else {
      EXPECT_EQ(read_file(old), "an older rotation");
      // Without rotation the line is appended, so the old content still counts towards the size.
      EXPECT_EQ(std::filesystem::file_size(path), c.size + line.size());
    }
  }
}

TEST(LogBuffer, MissingFileIsCreatedWithoutRotation) {
  ScratchDir dir;
  auto path = dir.path() / "nebu-bridge.log";
  auto b = LogBuffer::create(64);
  ASSERT_FALSE(b->open_file(path));
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nebu-bridge.log.1"));
}

TEST(LogBuffer, FolderThatCannotBeCreatedLeavesTheRing) {
  ScratchDir dir;
  // A regular file where a parent folder is needed makes creating the folders fail for every user,
  // including root, whom permissions would not stop.
  std::ofstream(dir.path() / "not-a-folder") << "file";
  auto path = dir.path() / "not-a-folder" / "logs" / "nebu-bridge.log";

  auto b = LogBuffer::create(64);
  auto ec = b->open_file(path);
  // The failure comes back as an error code, and the buffer goes on capturing without a file.
  EXPECT_TRUE(ec);
  b->push(LogLevel::Info, "t", "still captured");
  ASSERT_EQ(b->since(0).size(), 1u);
  EXPECT_EQ(b->since(0)[0].message, "still captured");

  // A path that names a folder cannot be opened as the file.
  auto folder = dir.path() / "folder.log";
  std::filesystem::create_directories(folder);
  EXPECT_TRUE(b->open_file(folder));
  b->push(LogLevel::Info, "t", "again");
  EXPECT_EQ(b->since(0).size(), 2u);
}

TEST(LogBuffer, FailedWritesLoseOnlyTheLine) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto b = LogBuffer::create(64);
  ASSERT_FALSE(b->open_file("/dev/full"));  // every write fails with ENOSPC
  b->push(LogLevel::Info, "t", "one");
  b->push(LogLevel::Info, "t", "two");
  // Both entries are in the ring with consecutive numbers, so a failed write neither removes an
  // entry nor disturbs the numbering.
  EXPECT_EQ(seqs(b->since(0)), (std::vector<std::uint64_t>{1, 2}));
}

// A line that the disk took only part of (disk full) is lost, and the lines
// after it, once there is room again, each stand on a line of their own.
TEST(LogBuffer, ALineCutShortByAFullDiskDoesNotSwallowTheNext) {
  ScratchDir dir;
  const auto path = dir.path() / "nebu-bridge.log";
  // The steps run in a child so that the file size limit does not touch the test process. The
  // returned code tells which step failed: 2 for opening, 3 for setting the limit, 4 for lifting
  // it.
  const int code = nebu::testing::run_in_child([&] {
    auto b = LogBuffer::create(64);
    if (b->open_file(path)) return 2;
    b->push(LogLevel::Info, "t", "fits");
    const auto size = std::filesystem::file_size(path);
    // Room for ten more bytes, which is less than the time at the start of a line: of
    // "09:05:03.007" only "09:05:03.0" would fit.
    if (!nebu::testing::limit_file_size(size + 10)) return 3;
    b->push(LogLevel::Warn, "t", "this line is cut short after ten bytes");
    b->push(LogLevel::Warn, "t", "and this one does not fit at all");
    if (!nebu::testing::lift_file_size_limit()) return 4;
    b->push(LogLevel::Info, "t", "room again");
    b->push(LogLevel::Info, "t", "and again");
    return 0;
  });
  ASSERT_EQ(code, 0);

  const auto lines = read_lines(path);
  // Five pushes give four lines: the whole first one, the ten-byte remainder of the second, and
  // the two written once there was room. The third push found no room and left nothing.
  ASSERT_EQ(lines.size(), 4u) << read_file(path);
  EXPECT_THAT(lines[0], ::testing::EndsWith("INFO  t: fits"));
  // The remainder must have been ended with a newline before the next line was written, or "room
  // again" would be glued to it.
  EXPECT_THAT(lines[1], ::testing::Not(::testing::HasSubstr("room again")));
  EXPECT_THAT(lines[2], ::testing::EndsWith("INFO  t: room again"));
  EXPECT_THAT(lines[3], ::testing::EndsWith("INFO  t: and again"));
  EXPECT_EQ(read_file(path).back(), '\n');
}

TEST(LogBuffer, BrokenRingLockDropsEntriesButStillReads) {
  ScratchDir dir;
  auto path = dir.path() / "nebu-bridge.log";
  auto b = LogBuffer::create(64);
  ASSERT_FALSE(b->open_file(path));
  push_n(*b, 2);
  LogBufferTestAccess::break_ring_lock(*b);
  // A broken ring lock turns the ring's part of push() into a no-op, while since() still returns
  // what was stored before.
  b->push(LogLevel::Info, "t", "dropped from the ring");

  EXPECT_EQ(seqs(b->since(0)), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(seqs(b->since(1)), (std::vector<std::uint64_t>{2}));
  // The file has its own lock and still gets the line.
  EXPECT_EQ(read_lines(path).size(), 3u);
}

TEST(LogBuffer, BrokenFileLockStopsWritingOnly) {
  ScratchDir dir;
  auto path = dir.path() / "nebu-bridge.log";
  auto b = LogBuffer::create(64);
  ASSERT_FALSE(b->open_file(path));
  b->push(LogLevel::Info, "t", "written");
  LogBufferTestAccess::break_file_lock(*b);
  b->push(LogLevel::Info, "t", "not written");
  // The line pushed after the break is missing from the file only; the ring has both entries.
  EXPECT_EQ(read_lines(path).size(), 1u);
  EXPECT_EQ(b->since(0).size(), 2u);

  // Opening another file still succeeds, but nothing goes to it.
  auto other = dir.path() / "other.log";
  EXPECT_FALSE(b->open_file(other));
  b->push(LogLevel::Info, "t", "still not written");
  EXPECT_EQ(read_file(other), "");
  EXPECT_EQ(read_lines(path).size(), 1u);
  EXPECT_EQ(b->since(0).size(), 3u);
}

TEST(LogBuffer, ConcurrentPushesKeepEverySeqOnce) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1000;
  ScratchDir dir;
  auto path = dir.path() / "nebu-bridge.log";
  // Room for all 8000 entries, so the ring drops none and every number can be checked.
  auto b = LogBuffer::create(kThreads * kPerThread);
  ASSERT_FALSE(b->open_file(path));

  std::vector<std::thread> threads;
  std::atomic<std::uint64_t> seen_max{0};
  for (int t = 0; t < kThreads; ++t) {
    // Captures t by value because the loop goes on changing it. The rest is captured by reference,
    // which holds because the threads are joined before the test returns.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        b->push(LogLevel::Debug, "worker" + std::to_string(t), std::to_string(i));
        // A reader polling at the same time, as the window does.
        if (i % 100 == 0) {
          auto got = b->since(seen_max.load());
          // Load and store are separate steps, so a slower thread may set seen_max back. It only
          // varies what the polls ask for, and no check uses it.
          if (!got.empty()) seen_max.store(got.back().seq);
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  auto all = b->since(0);
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::set<std::uint64_t> unique;
  for (const auto& e : all) unique.insert(e.seq);
  // 8000 entries with 8000 different numbers, the smallest 1 and the largest 8000, leave no gap
  // and no duplicate.
  EXPECT_EQ(unique.size(), all.size());
  EXPECT_EQ(*unique.begin(), 1u);
  EXPECT_EQ(*unique.rbegin(), static_cast<std::uint64_t>(kThreads * kPerThread));

  // Every line reached the file whole.
  auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), all.size());
  // One digit is enough for the worker, as the threads are numbered 0 to 7. Two lines mixed into
  // each other would not match.
  std::regex line_form(R"(\d\d:\d\d:\d\d\.\d{3} DEBUG worker\d: \d+)");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, line_form)) << l;
}

}  // namespace
}  // namespace nebu::logging
