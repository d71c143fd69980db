#pragma once
// The log store: every captured event becomes one line in the log file and
// one entry in an in-memory ring that the window polls by sequence number.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "logging/log.hpp"
#include "rt/poison.hpp"

namespace nebu::logging {

// One captured event.
struct LogEntry {
  std::string time;     // local wall-clock "HH:MM:SS.mmm"
  LogLevel level = LogLevel::Info;
  std::string target;   // the short target (after the last "::")
  std::string message;  // built by MessageVisitor
  std::uint64_t seq = 0;

  // "{time} {level:5} {target}: {message}", without line feed.
  std::string format_line() const;
};

// Local wall-clock time as "HH:MM:SS.mmm": 24-hour clock, milliseconds
// truncated, no date; the zone is the system's (daylight saving included).
std::string local_time_text(std::chrono::system_clock::time_point tp);

// The file is rotated at open when it is larger than this (5 MiB).
inline constexpr std::uintmax_t kRotateAboveBytes = 5u * 1024u * 1024u;
// The ring never holds fewer than this many entries.
inline constexpr std::size_t kMinRingEntries = 64;

struct LogBufferTestAccess;

// Shared by handle. Any thread may push; the file lock and the ring lock are
// never held together, so a slow disk write never blocks readers of the ring.
class LogBuffer {
 public:
  // An empty ring with room for `capacity` entries; its limit is the larger
  // of `capacity` and 64. No file until open_file succeeds.
  static std::shared_ptr<LogBuffer> create(std::size_t capacity);
  ~LogBuffer();
  LogBuffer(const LogBuffer&) = delete;
  LogBuffer& operator=(const LogBuffer&) = delete;

  // Creates the parent folders, moves a file larger than 5 MiB aside to
  // "<name>.log.1" (replacing an older one), opens the file for appending
  // and installs it in place of any earlier one. Returns the error of the
  // folder or the open; a failed rename is ignored. Success (an empty code)
  // also when the file lock is broken; the new file is then closed unused.
  std::error_code open_file(const std::filesystem::path& path);

  // Appends one entry: the next sequence number, the current local time, the
  // level, the target and the message. Writes its line to the file when one
  // is installed (a failed write is ignored; after one that stopped part-way
  // the next line still starts on a line of its own), then stores it in the
  // ring, dropping the oldest entry when the ring is full. Never fails.
  void push(LogLevel level, std::string_view target, std::string message);

  // Copies of the ring's entries whose seq is greater than `seq`, oldest
  // first. Reads the ring even when its lock is broken.
  std::vector<LogEntry> since(std::uint64_t seq) const;

  std::size_t max_entries() const { return max_entries_; }

 private:
  friend struct LogBufferTestAccess;
  class File;

  struct Ring {
    std::vector<LogEntry> items;  // circular once full
    std::size_t head = 0;         // index of the oldest entry once full
  };

  explicit LogBuffer(std::size_t capacity);

  const std::size_t max_entries_;
  mutable rt::PoisonableMutex<Ring> ring_;
  std::atomic<std::uint64_t> next_seq_{1};
  rt::PoisonableMutex<std::unique_ptr<File>> file_;
};

}  // namespace nebu::logging
