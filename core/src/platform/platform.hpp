#pragma once
// The operating-system interface: everything that differs between Windows and
// Linux, behind one header, with posix.cpp and win32.cpp behind it. Nothing
// outside this folder tests the operating system.
//
//   child processes   `run_child`: an argument vector (never a shell line),
//                     stdin empty, stdout and stderr piped, variables added to
//                     or removed from the inherited environment, a poll rhythm
//                     and a time limit after which only that process is
//                     killed. Output is drained while the child runs (a chatty
//                     child never blocks on a full pipe) and, once it has
//                     ended, whatever is buffered is taken without waiting for
//                     end-of-file: a process the child
//                     started (adb's server) may hold the pipes open for hours.
//                     `spawn_detached` starts a child with every stream on the
//                     null device and does not wait for it.
//   process watch     `ProcessWatch`: another process by id, race-free against
//                     a reused id (a pidfd / a process handle): has it ended,
//                     wait for its end, end it. `open_parent` takes only the
//                     process that started this one; `spawn_detached_watched`
//                     starts a child and watches it from its first moment.
//   lock file         `lock_file`: an exclusive lock that never waits, held while
//                     the `LockedFile` lives and dropped by the system when the
//                     process ends in any way.
//   files             `File`: unbuffered reads and writes with the sharing and
//                     permission rules of this program, flush to disk; writers
//                     of one file that take turns on it (`open_exclusive`).
//   network           `lookup_host` (getaddrinfo), `SocketBreaker`, which
//                     ends a connection that a stuck handshake sits on, and
//                     `set_tcp_cork`.
//   time              `local_time`.
//   desktop           a remote session, the library search folder, the
//                     desktop's light or dark scheme.
//   environment       variables, the temporary folder, this process and its
//                     executable, the separator of path lists.
//
// Every error is a std::error_code of the system's category; `error_text`
// shows it the way this program shows system errors.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "rt/result.hpp"

namespace nebu::platform {

// "No such file or directory (os error 2)": the system's wording and number.
std::string error_text(const std::error_code& ec);
// The last error of the calling thread (errno, or GetLastError on Windows).
std::error_code last_error();
// True for the system's "no such file" errors (ENOENT; on Windows also a
// missing folder on the way).
bool is_not_found(const std::error_code& ec);

// --- environment ------------------------------------------------------------

// The variable's value, read anew on every call; nullopt when it is not set or
// (on Windows) not valid Unicode. A set but empty variable is "".
std::optional<std::string> get_env(const char* name);
// Sets (or with nullopt removes) a variable of this process.
void set_env(const char* name, const std::optional<std::string>& value);
// The system's temporary folder.
std::filesystem::path temp_dir();
std::uint32_t current_pid();
// The running executable's path, nullopt when the system cannot tell.
std::optional<std::filesystem::path> current_exe();
// ':' here, ';' on Windows (SSL_CERT_DIR and the like).
char path_list_separator();
// The build's target system and processor, as the doctor report names them:
// "linux" or "windows"; "x86_64", "aarch64", else "unknown".
std::string_view target_os();
std::string_view target_arch();
// Attaches this process to its parent's console (AttachConsole with
// ATTACH_PARENT_PROCESS; the result is not checked). Nothing to do here: a
// process started from a terminal already writes to it.
void attach_parent_console();
// True under Wine (its ntdll.dll or kernel32.dll exports wine_get_version);
// always false here.
bool running_under_wine();

// --- child processes --------------------------------------------------------

struct ChildSpec {
  // A path; with `search_path` a bare name is looked up on PATH.
  std::filesystem::path program;
  bool search_path = false;
  std::vector<std::string> args;  // after the program name
  // Set in the child, each replacing an inherited variable of that name;
  // nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // Windows: start without a console window (CREATE_NO_WINDOW).
  bool no_window = false;
};

struct ChildOutput {
  std::string out;  // standard output, bytes as read
  std::string err;  // standard error
  // The exit code; nullopt when the child ended without one (a signal).
  std::optional<int> exit_code;
};

struct ChildFailure {
  enum class Kind {
    Start,     // the child could not be started
    Wait,      // asking whether it ended failed
    TimedOut,  // it passed its limit and was killed
  };
  Kind kind;
  std::error_code error;  // empty for TimedOut
};

// Runs the child to its end. Every `poll` the child is asked (without
// waiting) whether it ended; once more than `limit` has passed since the start
// it is killed (that process only), reaped, and TimedOut is returned. Without a
// limit it is waited for as long as it runs.
rt::Result<ChildOutput, ChildFailure> run_child(const ChildSpec& spec, std::chrono::milliseconds poll,
                                                std::optional<std::chrono::milliseconds> limit);

// Starts `program` with `args`, standard streams on the null device, without
// a console window, and leaves it running: answers its process id.
rt::Result<std::uint32_t, std::error_code> spawn_detached(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args);

// --- watching another process -----------------------------------------------

struct DetachedChild;

class ProcessWatch {
 public:
  // Fails when the process does not exist (any more) or may not be watched.
  static rt::Result<ProcessWatch, std::error_code> open(std::uint32_t pid);
  // The same, only for this process's parent: fails for any other id, and
  // for one whose owner is no longer the process that started this one.
  static rt::Result<ProcessWatch, std::error_code> open_parent(std::uint32_t pid);

  ProcessWatch(ProcessWatch&& o) noexcept;
  ProcessWatch& operator=(ProcessWatch&& o) noexcept;
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;
  ~ProcessWatch();

  // True once the process has ended; an error when the system cannot tell.
  rt::Result<bool, std::error_code> has_exited() const;
  // Waits at most `timeout` for the end; true when it ended.
  rt::Result<bool, std::error_code> wait_exit(std::chrono::milliseconds timeout) const;
  // Ends the process: with `exit_code` on Windows, by SIGKILL here.
  std::error_code kill(std::uint32_t exit_code);
  // Asks the process to end with `exit_code`. On Windows it is ended with
  // that code at once. A process here cannot set another's exit code, so a
  // queued SIGUSR1 carries the code to the handler that
  // install_exit_request_handler put into the watched process, which exits
  // with it; a process without that handler ends by the signal, and one too
  // stuck to run it needs `kill` after a while.
  std::error_code request_exit(std::uint32_t exit_code);

 private:
  friend rt::Result<DetachedChild, std::error_code> spawn_detached_watched(const std::filesystem::path& program,
                                                                          const std::vector<std::string>& args);
  explicit ProcessWatch(std::intptr_t h) : h_(h) {}
  std::intptr_t h_ = -1;  // pidfd, or the process HANDLE
};

struct DetachedChild {
  std::uint32_t pid;
  ProcessWatch watch;
};

// `spawn_detached` with a watch on the child, taken before the child can be
// reaped, so that it names this child even after the child has ended. When
// the watch cannot be taken, the child is ended and the error returned.
rt::Result<DetachedChild, std::error_code> spawn_detached_watched(const std::filesystem::path& program,
                                                                 const std::vector<std::string>& args);

// Lets another process's ProcessWatch::request_exit end this one with the
// code it carries (the handler only exits). A plain SIGUSR1 from elsewhere
// keeps its default meaning. Nothing to do on Windows.
void install_exit_request_handler();

// --- files ------------------------------------------------------------------

class File {
 public:
  enum class Mode {
    Read,
    Truncate,  // write from the start, creating or truncating
    Append,    // every write at the end, creating when missing
  };
  // Who may use a file that this call creates (Linux; Windows ignores it).
  enum class Access {
    Normal,      // 0666 less the umask
    Private,     // 0600: the file holds a secret
    Executable,  // 0777 less the umask
  };

  // Others may read, write, rename and delete the file while it is open.
  static rt::Result<File, std::error_code> open(const std::filesystem::path& path, Mode mode,
                                                Access access = Access::Normal);

  // Opens `path` for writing (created when missing) as its only writer among
  // all that open it this way, in this process or another: a second one waits
  // until the first has closed its File (on Windows for two seconds at most,
  // then it fails with the sharing error). The file is emptied only once it is
  // the caller's turn, so a waiting writer never truncates the holder's work.
  // The holder may rename the file before closing it; a writer that waited
  // meanwhile then starts on a fresh file of that name, never on the renamed
  // one. Linux: the turn is waited for and held without the right to write,
  // so a waiting writer never keeps the file from being run as a program; a
  // file system without locks still opens the file, unguarded. Windows:
  // nobody else may open the file meanwhile, only rename or delete it.
  static rt::Result<File, std::error_code> open_exclusive(const std::filesystem::path& path,
                                                          Access access = Access::Normal);
  // Linux: a file from `open_exclusive` stops being open for writing (the
  // system refuses to run a program that is) but keeps its turn until
  // `close`; a program is ended this way before it is renamed into place.
  // Other files, and Windows: nothing to do.
  std::error_code end_writing();

  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Up to buf.size() bytes; 0 at the end. An interrupted read is repeated.
  rt::Result<std::size_t, std::error_code> read_some(std::span<char> buf);
  // One write of up to data.size() bytes: how many the system took, which
  // may be fewer (the disk is full). An interrupted write is repeated.
  rt::Result<std::size_t, std::error_code> write_some(std::string_view data);
  // All of `data` (an interrupted write is repeated); a write that takes no
  // bytes is an error.
  std::error_code write_all(std::string_view data);
  // fsync / FlushFileBuffers.
  std::error_code flush_to_disk();
  std::error_code close();

 private:
  explicit File(std::intptr_t h) : h_(h) {}
  std::intptr_t h_ = -1;
  // Linux: the read-only descriptor that holds the turn of `open_exclusive`
  // (Windows holds the turn on the file's own handle and never sets it).
  [[maybe_unused]] std::intptr_t turn_ = -1;
};

struct LockRefused {
  bool held_elsewhere = false;  // another process holds the lock
  std::error_code error;        // the system's answer
};

// An open file holding the exclusive lock of `lock_file`; closing it (the
// destructor) releases the lock.
class LockedFile {
 public:
  LockedFile(LockedFile&& o) noexcept;
  LockedFile& operator=(LockedFile&& o) noexcept;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  ~LockedFile();

 private:
  friend rt::Result<LockedFile, LockRefused> lock_file(const std::filesystem::path& path);
  explicit LockedFile(std::intptr_t h) : h_(h) {}
  std::intptr_t h_ = -1;
};

// Opens `path` for reading and writing (created when missing, never
// truncated, shared with other openers) and locks it exclusively without
// waiting. The file's content is never touched.
rt::Result<LockedFile, LockRefused> lock_file(const std::filesystem::path& path);

// --- network ----------------------------------------------------------------

// One address of a lookup, as the system's socket address (sockaddr_in or
// sockaddr_in6) in its bytes.
struct SocketAddress {
  std::array<std::byte, 28> bytes{};
  std::size_t size = 0;
};

// The IPv4 and IPv6 addresses of `host` for TCP, in the system resolver's
// order; the error is the resolver's text ("Name or service not known", or a
// system error when the resolver failed on one).
rt::Result<std::vector<SocketAddress>, std::string> lookup_host(const std::string& host, std::uint16_t port);

// Keeps its own duplicate of a socket and, unless disarmed, shuts the
// connection down with it when destroyed: a handshake stuck on the socket then
// ends. The duplicate keeps the descriptor number from being reused meanwhile.
// Where sockets cannot be duplicated this way (Windows) it does nothing.
class SocketBreaker {
 public:
  explicit SocketBreaker(std::intptr_t native_socket);
  ~SocketBreaker();
  SocketBreaker(const SocketBreaker&) = delete;
  SocketBreaker& operator=(const SocketBreaker&) = delete;
  void disarm() { armed_ = false; }

 private:
  std::intptr_t dup_ = -1;
  bool armed_ = true;
};

// Corks a TCP socket (TCP_CORK) or uncorks it: while corked, the system holds
// partial segments back so that a burst of small writes shares them. Where
// there is no such option (Windows) it does nothing; a failure only costs the
// batching, the data goes out either way.
void set_tcp_cork(std::intptr_t native_socket, bool on);

// --- time -------------------------------------------------------------------

// `t` in the local time zone; false when the zone rules cannot place it.
bool local_time(std::time_t t, std::tm& out);

// --- desktop ----------------------------------------------------------------

// A remote desktop session: GetSystemMetrics(SM_REMOTESESSION) on Windows;
// here SSH_CONNECTION or XRDP_SESSION is set.
bool is_remote_session();
// Adds `folder` to the search path of libraries loaded from now on
// (SetDllDirectoryW); nothing to do here. The result is not reported.
void add_library_folder(const std::filesystem::path& folder);
// Whether the desktop asks applications for a dark look: true, false, or
// nullopt when it does not say (Windows: the AppsUseLightTheme setting; here
// nothing says).
std::optional<bool> desktop_prefers_dark();

}  // namespace nebu::platform
