#include "config/files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "config/utf8.hpp"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace nebu::config {

namespace {

#if defined(_WIN32)
int open_read(const std::filesystem::path& p) { return ::_wopen(p.c_str(), _O_RDONLY | _O_BINARY); }
long read_some(int fd, char* buf, std::size_t n) { return ::_read(fd, buf, static_cast<unsigned>(n)); }
int close_fd(int fd) { return ::_close(fd); }
#else
int open_read(const std::filesystem::path& p) { return ::open(p.c_str(), O_RDONLY | O_CLOEXEC); }
long read_some(int fd, char* buf, std::size_t n) { return ::read(fd, buf, n); }
int close_fd(int fd) { return ::close(fd); }
#endif

[[maybe_unused]] std::error_code last_error() { return {errno, std::generic_category()}; }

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

#if defined(_WIN32)

namespace {

std::error_code win_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

// The temporary file, open for writing and shared with nobody but a rename:
// a second writer cannot open (and so cannot truncate) it until this one has
// renamed it over the target and closed it; it waits and tries again.
std::error_code open_temporary(const std::filesystem::path& tmp, HANDLE& out) {
  constexpr int kAttempts = 200;  // 10 ms apart: two seconds for the other writer
  for (int attempt = 0;; ++attempt) {
    out = CreateFileW(tmp.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out != INVALID_HANDLE_VALUE) return {};
    if (GetLastError() != ERROR_SHARING_VIOLATION || attempt + 1 == kAttempts) return win_error();
    Sleep(10);
  }
}

}  // namespace

std::error_code write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return ec;
  }
  const auto tmp = temporary_path(path);
  HANDLE h = INVALID_HANDLE_VALUE;
  if (auto open_ec = open_temporary(tmp, h)) return open_ec;
  while (!bytes.empty()) {
    DWORD n = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(h, bytes.data(), chunk, &n, nullptr)) {
      ec = win_error();
      CloseHandle(h);
      return ec;
    }
    bytes.remove_prefix(n);
  }
  if (!FlushFileBuffers(h)) {
    ec = win_error();
    CloseHandle(h);
    return ec;
  }
  // Renamed while still open, so that no other writer gets in between.
  std::filesystem::rename(tmp, path, ec);
  CloseHandle(h);
  return ec;
}

#else

namespace {

// The temporary file, open and locked against the other writers of the same
// target (another instance, a doctor run). It is opened without truncation:
// until the lock is ours, its content is someone else's work in progress. A
// writer that waited for the lock may find that the holder has meanwhile
// renamed this very file over the target; it then starts again on a fresh
// temporary, so it never truncates the target that readers see.
std::error_code open_temporary(const std::filesystem::path& tmp, int& out) {
  for (;;) {
    // The files written here hold the customer token: readable by their owner only.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return last_error();
    // A file system without locks (ENOLCK, EOPNOTSUPP) still gets the file
    // written, only without the protection against a second writer.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) != 0) {
      const auto ec = last_error();
      ::close(fd);
      return ec;
    }
    int stat_err = 0;
    if (::stat(tmp.c_str(), &named) != 0) {
      stat_err = errno;
    } else if (named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      if (::ftruncate(fd, 0) != 0) {
        const auto ec = last_error();
        ::close(fd);
        return ec;
      }
      out = fd;
      return {};
    }
    ::close(fd);
    if (stat_err != 0 && stat_err != ENOENT) return {stat_err, std::generic_category()};
  }
}

}  // namespace

std::error_code write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return ec;
  }
  const auto tmp = temporary_path(path);
  int fd = -1;
  if (auto open_ec = open_temporary(tmp, fd)) return open_ec;
  while (!bytes.empty()) {
    const long n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = last_error();
      ::close(fd);
      return ec;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) {
    ec = last_error();
    ::close(fd);
    return ec;
  }
  // Renamed under the lock: the next writer then finds the name free or new.
  std::filesystem::rename(tmp, path, ec);
  ::close(fd);
  return ec;
}

#endif

}  // namespace nebu::config
