#include "config/files.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "config/utf8.hpp"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace nebu::config {

namespace {

#if defined(_WIN32)
int open_read(const std::filesystem::path& p) { return ::_wopen(p.c_str(), _O_RDONLY | _O_BINARY); }
int open_write(const std::filesystem::path& p) {
  return ::_wopen(p.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
}
long read_some(int fd, char* buf, std::size_t n) { return ::_read(fd, buf, static_cast<unsigned>(n)); }
long write_some(int fd, const char* buf, std::size_t n) { return ::_write(fd, buf, static_cast<unsigned>(n)); }
int flush_to_disk(int fd) { return ::_commit(fd); }
int close_fd(int fd) { return ::_close(fd); }
#else
int open_read(const std::filesystem::path& p) { return ::open(p.c_str(), O_RDONLY | O_CLOEXEC); }
// The files written here hold the customer token: readable by their owner only.
int open_write(const std::filesystem::path& p) {
  return ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}
long read_some(int fd, char* buf, std::size_t n) { return ::read(fd, buf, n); }
long write_some(int fd, const char* buf, std::size_t n) { return ::write(fd, buf, n); }
int flush_to_disk(int fd) { return ::fsync(fd); }
int close_fd(int fd) { return ::close(fd); }
#endif

std::error_code last_error() { return {errno, std::generic_category()}; }

// "Permission denied (os error 13)".
std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::generic_category().message(err), err);
}

}  // namespace

rt::Result<std::string, ReadError> read_text_file(const std::filesystem::path& path) {
  const int fd = open_read(path);
  if (fd < 0) {
    const int err = errno;
    return rt::Err(ReadError{err == ENOENT, os_error_text(err)});
  }
  std::string text;
  char buf[16384];
  for (;;) {
    const long n = read_some(fd, buf, sizeof buf);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      close_fd(fd);
      return rt::Err(ReadError{false, os_error_text(err)});
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close_fd(fd);
  if (!utf8::is_valid(text)) return rt::Err(ReadError{false, "stream did not contain valid UTF-8"});
  return text;
}

std::filesystem::path temporary_path(const std::filesystem::path& path) {
  auto tmp = path;
  tmp.replace_extension("tmp");
  return tmp;
}

std::error_code write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return ec;
  }
  const auto tmp = temporary_path(path);
  const int fd = open_write(tmp);
  if (fd < 0) return last_error();
  while (!bytes.empty()) {
    const long n = write_some(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = last_error();
      close_fd(fd);
      return ec;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (flush_to_disk(fd) != 0) {
    ec = last_error();
    close_fd(fd);
    return ec;
  }
  if (close_fd(fd) != 0) return last_error();
  std::filesystem::rename(tmp, path, ec);
  return ec;
}

}  // namespace nebu::config
