#include "logging/log_buffer.hpp"

#include <algorithm>
#include <ctime>

#include "platform/platform.hpp"

namespace nebu::logging {

// The open log file, unbuffered: every write goes straight to the system.
class LogBuffer::File {
 public:
  explicit File(platform::File f) : f_(std::move(f)) {}

  static std::error_code open(const std::filesystem::path& path, std::unique_ptr<File>& out) {
    // Others may read, write, rename or delete the file while it is open.
    auto f = platform::File::open(path, platform::File::Mode::Append);
    if (!f) return f.error();
    out = std::make_unique<File>(std::move(f.value()));
    return {};
  }

  // Writes one line (without its line feed). A write that stopped part-way
  // (the disk is full) leaves the file's end inside a line; the next line
  // then starts with a line feed, so that it never continues that fragment.
  void write_line(std::string line) {
    if (inside_line_) line.insert(line.begin(), '\n');
    line += '\n';
    const std::size_t done = write_out(line);
    if (done > 0) inside_line_ = line[done - 1] != '\n';
  }

 private:
  // One write for the line and its line feed, so that a line from another
  // process appending to the same file never lands in the middle of ours.
  // Answers how many bytes went out before the system took no more.
  std::size_t write_out(std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
      auto n = f_.write_some(data.substr(done));
      if (!n || n.value() == 0) break;
      done += n.value();
    }
    return done;
  }

  platform::File f_;
  bool inside_line_ = false;
};

std::string LogEntry::format_line() const {
  return fmt::format("{} {:5} {}: {}", time, level_name(level), target, message);
}

std::string local_time_text(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  auto secs = floor<seconds>(tp);
  auto ms = duration_cast<milliseconds>(tp - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  if (!platform::local_time(t, tm)) {
    // A time the zone rules cannot place: show it on the universal clock.
    auto day = floor<days>(secs);
    hh_mm_ss hms{secs - day};
    return fmt::format("{:02}:{:02}:{:02}.{:03}", hms.hours().count(), hms.minutes().count(),
                       hms.seconds().count(), ms);
  }
  return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

LogBuffer::LogBuffer(std::size_t capacity) : max_entries_(std::max(capacity, kMinRingEntries)) {
  ring_.lock()->items.reserve(max_entries_);
}

LogBuffer::~LogBuffer() = default;

std::shared_ptr<LogBuffer> LogBuffer::create(std::size_t capacity) {
  return std::shared_ptr<LogBuffer>(new LogBuffer(capacity));
}

std::error_code LogBuffer::open_file(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  auto parent = path.parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return ec;
  }

  std::error_code size_ec;
  auto size = fs::file_size(path, size_ec);
  if (!size_ec && size > kRotateAboveBytes) {
    auto rotated = path;
    rotated.replace_extension("log.1");
    std::error_code rename_ec;
    fs::rename(path, rotated, rename_ec);  // a failed rotation is not an error
  }

  std::unique_ptr<File> file;
  if (auto open_ec = File::open(path, file)) return open_ec;

  std::unique_ptr<File> previous;
  {
    auto guard = file_.lock();
    if (guard.poisoned()) {
      previous = std::move(file);  // closed below, unused
    } else {
      previous = std::move(*guard);
      *guard = std::move(file);
    }
  }
  return {};
}

void LogBuffer::push(LogLevel level, std::string_view target, std::string message) {
  LogEntry entry;
  entry.seq = next_seq_.fetch_add(1, std::memory_order_relaxed);
  entry.time = local_time_text(std::chrono::system_clock::now());
  entry.level = level;
  entry.target = std::string(target);
  entry.message = std::move(message);

  {
    auto guard = file_.lock();
    if (!guard.poisoned() && *guard) {
      (*guard)->write_line(entry.format_line());
    }
  }

  {
    auto guard = ring_.lock();
    if (guard.poisoned()) return;
    auto& ring = *guard;
    if (ring.items.size() < max_entries_) {
      ring.items.push_back(std::move(entry));
    } else {
      ring.items[ring.head] = std::move(entry);
      ring.head = (ring.head + 1) % max_entries_;
    }
  }
}

std::vector<LogEntry> LogBuffer::since(std::uint64_t seq) const {
  std::vector<LogEntry> out;
  auto guard = ring_.lock();  // read even when broken
  const auto& ring = *guard;
  const auto n = ring.items.size();
  for (std::size_t k = 0; k < n; ++k) {
    const auto& e = ring.items[(ring.head + k) % n];
    if (e.seq > seq) out.push_back(e);
  }
  return out;
}

}  // namespace nebu::logging
