// The Windows side of the platform interface. It is compiled only for
// Windows; on Linux a syntax check over it (tests/platform) keeps it honest.
#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <thread>

#include "platform/platform.hpp"

namespace nebu::platform {

namespace {

// Room for a chatty child between two polls before it has to wait for us.
constexpr DWORD kPipeSize = 1 << 16;

// Win32 error numbers go into the system category, which on Windows takes them as they are, so
// ERROR_ACCESS_DENIED can be compared with std::errc::permission_denied.
std::error_code win_code(DWORD err) { return {static_cast<int>(err), std::system_category()}; }

// UTF-8 to UTF-16 in two passes: the first call only measures, the second fills a string of just
// that size. With flags 0 a malformed byte sequence does not fail the call but turns into the
// replacement character. The empty string returns early because the API treats a length of 0 as an
// error.
std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// nullopt when `w` is not valid UTF-16.
std::optional<std::string> narrow(std::wstring_view w) {
  if (w.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), static_cast<int>(w.size()), nullptr, 0,
                              nullptr, nullptr);
  // With WC_ERR_INVALID_CHARS an unpaired surrogate makes the measuring call return 0. Without
  // that flag it would be replaced silently, and the caller would get a different string from the
  // one it passed.
  if (n <= 0) return std::nullopt;
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

std::wstring upper(std::wstring_view s) {
  std::wstring out(s);
  for (auto& c : out) c = static_cast<wchar_t>(std::towupper(c));
  return out;
}

// One argument quoted so that the child's CommandLineToArgvW gives it back
// unchanged: backslashes double only before a quote or the closing quote.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  // An empty argument must be quoted too: left bare, it would vanish from the command line and
  // shift the ones after it.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (auto it = arg.begin();; ++it) {
    std::size_t slashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++slashes;
    }
    if (it == arg.end()) {
      line.append(slashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      // The doubled backslashes stand for themselves and the extra one escapes the quote: one
      // backslash before a quote comes out as three backslashes and the quote.
      line.append(slashes * 2 + 1, L'\\');
      line += L'"';
    } else {
      // Before an ordinary character backslashes are literal, so a path such as C:\My Dir\x keeps
      // its single ones.
      line.append(slashes, L'\\');
      line += *it;
    }
  }
  line += L'"';
}

// The program comes first because the child expects its own name as argument 0, and because
// start_process, when given no application, lets Windows find the program from this first token.
std::wstring command_line(const std::wstring& program, const std::vector<std::string>& args) {
  std::wstring line;
  append_quoted(line, program);
  for (const auto& a : args) {
    line += L' ';
    append_quoted(line, widen(a));
  }
  return line;
}

// The inherited environment block with `extra` set on top (names compare
// without regard to letter case, as Windows does; nullopt removes a variable).
std::wstring environment_block(const std::vector<std::pair<std::string, std::optional<std::string>>>& extra) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    // The block is a row of null-terminated strings closed by an empty one, so stepping over each
    // string and its terminator ends at the empty string.
    for (wchar_t* p = block; *p; p += wcslen(p) + 1) entries.emplace_back(p);
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [k, v] : extra) {
    std::wstring key = upper(widen(k));
    // The old entry goes before the new one is added, so a name is never left twice: setting Path
    // over an inherited PATH=C:\a drops that entry and appends Path= with the new value, in the
    // new spelling.
    std::erase_if(entries, [&](const std::wstring& e) {
      // "=C:=C:\..." entries start with '=': never a match for a real name.
      auto eq = e.find(L'=', 1);
      return eq != std::wstring::npos && upper(std::wstring_view(e).substr(0, eq)) == key;
    });
    if (v) entries.push_back(widen(k) + L"=" + widen(*v));
  }
  std::wstring out;
  for (const auto& e : entries) {
    out += e;
    out += L'\0';
  }
  // One more null ends the whole block, after the null that ends the last entry.
  out += L'\0';
  return out;
}

// Owns one kernel handle and closes it once; it can be moved but not copied. CreateFileW reports
// failure with INVALID_HANDLE_VALUE and other calls with null, so the constructor folds both into
// null and a single test covers them.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  Handle(Handle&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h = std::exchange(o.h, nullptr);
    }
    return *this;
  }
  ~Handle() { reset(); }
  void reset() {
    if (h) CloseHandle(h);
    h = nullptr;
  }
  explicit operator bool() const { return h != nullptr; }
};

// The handle is created inheritable since start_process puts it in the child's handle list, which
// accepts only inheritable handles. A failed open gives an empty Handle, which the caller has to
// test for.
Handle open_null(bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Starts a process that inherits exactly `inherit` (its three standard
// handles) and nothing else.
rt::Result<PROCESS_INFORMATION, std::error_code> start_process(const std::wstring* application, std::wstring line,
                                                               std::wstring* env, HANDLE in, HANDLE out, HANDLE err,
                                                               DWORD flags) {
  // The attribute list keeps a pointer to this array instead of a copy, so the array must live
  // until the list is deleted.
  HANDLE inherit[3] = {in, out, err};
  SIZE_T size = 0;
  // This first call is expected to fail: it only reports in size how many bytes a list with one
  // attribute needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return rt::Err(last_error());
  // A handle may not appear twice in the list, or the start is refused. spawn_detached_watched
  // passes one null-device handle for both output and error, so only the first two entries count
  // then.
  std::size_t count = (out == err) ? 2 : 3;
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, count * sizeof(HANDLE), nullptr,
                                 nullptr)) {
    auto ec = last_error();
    DeleteProcThreadAttributeList(list);
    return rt::Err(ec);
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = list;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, which is why line is taken by value and passed
  // as a mutable buffer. Inheritance must be TRUE for the handle list to work at all; the list
  // then narrows it to the standard handles.
  BOOL ok = CreateProcessW(application ? application->c_str() : nullptr, line.data(), nullptr, nullptr, TRUE,
                           flags | EXTENDED_STARTUPINFO_PRESENT | (env ? CREATE_UNICODE_ENVIRONMENT : 0),
                           env ? env->data() : nullptr, nullptr, &si.StartupInfo, &pi);
  // The error is read before the list is deleted, because a later API call may overwrite the
  // thread's last error.
  auto ec = last_error();
  DeleteProcThreadAttributeList(list);
  if (!ok) return rt::Err(ec);
  // Both the process and the thread handle in the result now belong to the caller, who must close
  // them.
  return pi;
}

// Reads what the pipe holds now (at most `budget` bytes when not 0), never
// waiting. Closes the pipe once it is broken.
void drain(Handle& pipe, std::string& sink, std::size_t budget = 0) {
  char buf[65536];
  std::size_t taken = 0;
  while (pipe) {
    DWORD avail = 0;
    // ReadFile on an empty pipe would block, so the amount is asked first. The peek fails once all
    // write ends are closed and the pipe is empty; the handle is then reset, and later calls for
    // this pipe do nothing.
    if (!PeekNamedPipe(pipe.h, nullptr, 0, nullptr, &avail, nullptr)) {
      pipe.reset();
      return;
    }
    if (avail == 0) return;
    // Never more than is known to be there: with 100000 bytes waiting and no budget, the first
    // round takes 65536 and the next 34464.
    DWORD want = std::min<DWORD>(avail, sizeof buf);
    if (budget) {
      if (taken >= budget) return;
      want = std::min<DWORD>(want, static_cast<DWORD>(budget - taken));
    }
    DWORD n = 0;
    if (!ReadFile(pipe.h, buf, want, &n, nullptr) || n == 0) {
      pipe.reset();
      return;
    }
    sink.append(buf, n);
    taken += n;
  }
}

}  // namespace

// Builds the same form as on Linux, the message followed by the number. The system's text ends in
// a full stop and a line break, which are stripped so the number can follow on the same line: code
// 2 gives "The system cannot find the file specified (os error 2)" on an English system.
std::string error_text(const std::error_code& ec) {
  std::string msg;
  if (ec.category() == std::system_category()) {
    wchar_t* buf = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
    // pointer, hence the LocalFree below. IGNORE_INSERTS is needed because some messages hold
    // placeholders such as %1 and no arguments are passed.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(ec.value()), 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
    if (n && buf) {
      std::wstring_view w(buf, n);
      while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ' || w.back() == L'.'))
        w.remove_suffix(1);
      msg = narrow(w).value_or(std::string());
    }
    if (buf) LocalFree(buf);
  }
  // Reached with an empty text for codes of another category, codes the system has no message for,
  // and messages that cannot be converted to UTF-8.
  if (msg.empty()) msg = ec.message();
  return msg + " (os error " + std::to_string(ec.value()) + ")";
}

// Must be called straight after the failing call, as any API call in between may change the value.
std::error_code last_error() { return win_code(GetLastError()); }

// Windows tells a missing file (2) from a missing folder on the way to it (3); both count as not
// found here.
bool is_not_found(const std::error_code& ec) {
  return ec.category() == std::system_category() &&
         (ec.value() == ERROR_FILE_NOT_FOUND || ec.value() == ERROR_PATH_NOT_FOUND);
}

// --- environment ------------------------------------------------------------

std::optional<std::string> get_env(const char* name) {
  std::wstring wname = widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  // The measured size includes the terminating null, while the second call returns the length
  // without it; the resize drops the extra character. A value that is not valid UTF-16 comes back
  // as nullopt, like a variable that is not set.
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return narrow(value);
}

// A null value pointer is what deletes the variable.
void set_env(const char* name, const std::optional<std::string>& value) {
  std::wstring wname = widen(name);
  if (value) {
    std::wstring v = widen(*value);
    SetEnvironmentVariableW(wname.c_str(), v.c_str());
  } else {
    SetEnvironmentVariableW(wname.c_str(), nullptr);
  }
}

std::filesystem::path temp_dir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  // On success n is the length without the null, at most MAX_PATH + 1; a larger n is the size that
  // would have been needed and the buffer holds no path. Both failures fall back to the current
  // folder.
  if (n == 0 || n > MAX_PATH + 1) return std::filesystem::path(L".");
  return std::filesystem::path(std::wstring(buf, n));
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

std::optional<std::filesystem::path> current_exe() {
  std::wstring buf(512, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    // A name that does not fit is cut off and n equals the buffer size, so only a smaller n proves
    // the path complete. The buffer doubles from 512 and the search gives up if 32768 characters
    // are still too few.
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    if (buf.size() >= 32768) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

char path_list_separator() { return ';'; }

std::string_view target_os() { return "windows"; }

std::string_view target_arch() {
#if defined(_M_X64) || defined(__x86_64__)
  return "x86_64";
#elif defined(_M_ARM64) || defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

// Fails when the parent has no console or this process already has one; the result is dropped,
// since the process can go on without it.
void attach_parent_console() { (void)AttachConsole(ATTACH_PARENT_PROCESS); }

// Looks for an export that Wine adds and Windows lacks. GetModuleHandleA only finds modules
// already loaded and takes no reference, so nothing has to be freed.
bool running_under_wine() {
  for (const char* module : {"ntdll.dll", "kernel32.dll"}) {
    HMODULE h = GetModuleHandleA(module);
    if (h != nullptr && GetProcAddress(h, "wine_get_version") != nullptr) return true;
  }
  return false;
}

// --- child processes --------------------------------------------------------

rt::Result<ChildOutput, ChildFailure> run_child(const ChildSpec& spec, std::chrono::milliseconds poll,
                                                std::optional<std::chrono::milliseconds> limit) {
  using Clock = std::chrono::steady_clock;
  // The error is read while the return value is built, before the Handle destructors run and could
  // overwrite it with their CloseHandle calls.
  auto start_failure = [] { return rt::Err(ChildFailure{ChildFailure::Kind::Start, last_error()}); };

  // Makes both ends of each pipe inheritable; the read ends are taken out again below.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out_r = nullptr, out_w = nullptr, err_r = nullptr, err_w = nullptr;
  if (!CreatePipe(&out_r, &out_w, &sa, kPipeSize)) return start_failure();
  Handle out_read(out_r), out_write(out_w);
  if (!CreatePipe(&err_r, &err_w, &sa, kPipeSize)) return start_failure();
  Handle err_read(err_r), err_write(err_w);
  // Only the child's ends are inherited.
  SetHandleInformation(out_read.h, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read.h, HANDLE_FLAG_INHERIT, 0);
  Handle in = open_null(false);
  if (!in) return start_failure();

  std::wstring program = spec.program.wstring();
  std::wstring line = command_line(program, spec.args);
  std::wstring env = environment_block(spec.env);
  // With search_path no application is named and Windows searches for the first token of the line;
  // otherwise exactly this file is started.
  auto started = start_process(spec.search_path ? nullptr : &program, std::move(line), &env, in.h, out_write.h,
                               err_write.h, spec.no_window ? CREATE_NO_WINDOW : 0);
  // The parent's copies must go once the child has its own: while one write end stays open here,
  // the pipes never count as broken and drain cannot notice their end. This comes before the check
  // of started so that it also holds after a failed start.
  out_write.reset();
  err_write.reset();
  in.reset();
  if (!started) return rt::Err(ChildFailure{ChildFailure::Kind::Start, started.error()});
  Handle process(started.value().hProcess);
  CloseHandle(started.value().hThread);

  ChildOutput result;
  const auto begin = Clock::now();
  // Each round empties both pipes before asking about the child, since a child blocked on a full
  // pipe would never end. The limit is tested between pauses, so a timeout can be noticed up to
  // one poll interval late.
  for (;;) {
    drain(out_read, result.out);
    drain(err_read, result.err);
    DWORD w = WaitForSingleObject(process.h, 0);
    if (w == WAIT_OBJECT_0) break;
    if (w != WAIT_TIMEOUT) return rt::Err(ChildFailure{ChildFailure::Kind::Wait, last_error()});
    if (limit && Clock::now() - begin > *limit) {
      // TerminateProcess only starts the ending, so up to five seconds are given for it to finish.
      // Output collected so far is not returned with a timeout.
      TerminateProcess(process.h, 1);
      WaitForSingleObject(process.h, 5000);
      return rt::Err(ChildFailure{ChildFailure::Kind::TimedOut, {}});
    }
    Sleep(static_cast<DWORD>(poll.count()));
  }
  // What the child wrote is in the pipes; a process it started may keep them
  // open, so take only what is there.
  drain(out_read, result.out, 1u << 20);
  // The budget of 1 MiB for each stream bounds this last read: a surviving grandchild that keeps
  // writing could otherwise hold the loop for as long as it runs.
  drain(err_read, result.err, 1u << 20);
  DWORD code = 0;
  // Exit codes are unsigned on Windows, so a crash status such as 0xC0000005 shows up as the
  // negative number -1073741819.
  if (GetExitCodeProcess(process.h, &code)) result.exit_code = static_cast<int>(code);
  return result;
}

rt::Result<DetachedChild, std::error_code> spawn_detached_watched(const std::filesystem::path& program,
                                                                 const std::vector<std::string>& args) {
  Handle in = open_null(false);
  Handle out = open_null(true);
  if (!in || !out) return rt::Err(last_error());
  std::wstring app = program.wstring();
  // A null environment lets the child inherit this process's own. The local null-device handles
  // close on return, which does not touch the copies the child inherited.
  auto started = start_process(&app, command_line(app, args), nullptr, in.h, out.h, out.h, CREATE_NO_WINDOW);
  if (!started) return rt::Err(started.error());
  CloseHandle(started.value().hThread);
  // The handle from the start is the watch: it names this child for good.
  return DetachedChild{static_cast<std::uint32_t>(started.value().dwProcessId),
                       ProcessWatch(reinterpret_cast<std::intptr_t>(started.value().hProcess))};
}

rt::Result<std::uint32_t, std::error_code> spawn_detached(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args) {
  // The watch is dropped at once: it closes the handle of the start.
  auto child = spawn_detached_watched(program, args);
  if (!child) return rt::Err(child.error());
  // With the handle closed the id is only a number: Windows may give it to another process once
  // the child has ended. Callers that need to follow the child use spawn_detached_watched instead.
  return child.value().pid;
}

// --- watching another process -----------------------------------------------

rt::Result<ProcessWatch, std::error_code> ProcessWatch::open(std::uint32_t pid) {
  // Each right serves a method: SYNCHRONIZE the wait in wait_exit, PROCESS_TERMINATE the kill, and
  // the limited query the exit code and the start times compared in open_parent. If one is denied,
  // the whole open fails.
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return rt::Err(last_error());
  return ProcessWatch(reinterpret_cast<std::intptr_t>(h));
}

rt::Result<ProcessWatch, std::error_code> ProcessWatch::open_parent(std::uint32_t pid) {
  // The parent's id as the system noted it when this process started.
  DWORD parent = 0;
  bool found = false;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return rt::Err(last_error());
  PROCESSENTRY32W entry{};
  // Process32FirstW refuses an entry whose size is not filled in.
  entry.dwSize = sizeof entry;
  const DWORD self = GetCurrentProcessId();
  for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      found = true;
      break;
    }
  }
  CloseHandle(snap);
  if (!found || pid == 0 || parent != pid) return rt::Err(win_code(ERROR_INVALID_PARAMETER));
  auto watch = open(pid);
  if (!watch) return watch;
  // The noted id outlives the parent: a process that holds it now but
  // started after this one is somebody else.
  FILETIME parent_start, self_start, unused1, unused2, unused3;
  if (!GetProcessTimes(reinterpret_cast<HANDLE>(watch.value().h_), &parent_start, &unused1, &unused2, &unused3) ||
      !GetProcessTimes(GetCurrentProcess(), &self_start, &unused1, &unused2, &unused3))
    return rt::Err(last_error());
  // An equal start time is accepted; only a process that started later than this one is refused.
  // The comparison is made on the open handle, so the id cannot change hands between the check and
  // the use of the watch.
  if (CompareFileTime(&parent_start, &self_start) > 0) return rt::Err(win_code(ERROR_INVALID_PARAMETER));
  return watch;
}

ProcessWatch::ProcessWatch(ProcessWatch&& o) noexcept : h_(std::exchange(o.h_, -1)) {}
// The value -1 marks a watch that owns nothing. The old handle is closed before the new one is
// taken over, and the self-check keeps an object assigned to itself from closing its own handle.
ProcessWatch& ProcessWatch::operator=(ProcessWatch&& o) noexcept {
  if (this != &o) {
    if (h_ != -1) CloseHandle(reinterpret_cast<HANDLE>(h_));
    h_ = std::exchange(o.h_, -1);
  }
  return *this;
}
ProcessWatch::~ProcessWatch() {
  if (h_ != -1) CloseHandle(reinterpret_cast<HANDLE>(h_));
}

rt::Result<bool, std::error_code> ProcessWatch::has_exited() const {
  DWORD code = 0;
  if (!GetExitCodeProcess(reinterpret_cast<HANDLE>(h_), &code)) return rt::Err(last_error());
  return code != STILL_ACTIVE;
}

// An ended process stays signalled, so asking again after a true answer gives true at once. A
// timeout of zero only looks and does not wait.
rt::Result<bool, std::error_code> ProcessWatch::wait_exit(std::chrono::milliseconds timeout) const {
  DWORD w = WaitForSingleObject(reinterpret_cast<HANDLE>(h_), static_cast<DWORD>(timeout.count()));
  if (w == WAIT_OBJECT_0) return true;
  if (w == WAIT_TIMEOUT) return false;
  return rt::Err(last_error());
}

// Success means the ending was begun, not that the process is gone; wait_exit tells when it is.
// Unlike on Linux, the exit code given here becomes that of the process.
std::error_code ProcessWatch::kill(std::uint32_t exit_code) {
  if (!TerminateProcess(reinterpret_cast<HANDLE>(h_), exit_code)) return last_error();
  return {};
}

// There is no handler on the other side: the process is ended from outside with the code it was
// asked to exit with, and runs no cleanup of its own. That is why installing the handler does
// nothing here.
std::error_code ProcessWatch::request_exit(std::uint32_t exit_code) { return kill(exit_code); }

void install_exit_request_handler() {}

// --- files ------------------------------------------------------------------

rt::Result<File, std::error_code> File::open(const std::filesystem::path& path, Mode mode, Access) {
  DWORD access = 0, disposition = 0;
  switch (mode) {
    case Mode::Read:
      access = GENERIC_READ;
      disposition = OPEN_EXISTING;
      break;
    case Mode::Truncate:
      access = GENERIC_WRITE;
      disposition = CREATE_ALWAYS;
      break;
    case Mode::Append:
      // Append access without general write access makes the system put every write at the current
      // end of the file, even when another process has added to it meanwhile.
      access = FILE_APPEND_DATA;
      disposition = OPEN_ALWAYS;
      break;
  }
  // Sharing delete access lets others rename or delete the file while it is open here, as they
  // could on Linux.
  HANDLE h = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return rt::Err(last_error());
  return File(reinterpret_cast<std::intptr_t>(h));
}

rt::Result<File, std::error_code> File::open_exclusive(const std::filesystem::path& path, Access) {
  // Shared with nobody but a rename: a second writer cannot open (and so
  // cannot truncate) the file until this one has renamed and closed it; it
  // waits and tries again.
  constexpr int kAttempts = 200;  // 10 ms apart: two seconds for the other writer
  for (int attempt = 0;; ++attempt) {
    // CREATE_ALWAYS may truncate at once because the open itself is the turn: it succeeds only
    // when no other handle to the file conflicts. A reader from File::open conflicts as well, so
    // it holds a writer back, and new readers are refused until this handle is closed.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return File(reinterpret_cast<std::intptr_t>(h));
    const DWORD err = GetLastError();
    // Only a sharing violation is worth another try; other errors, such as denied access, are
    // returned at once. The last of the 200 attempts returns its error without sleeping again.
    if (err != ERROR_SHARING_VIOLATION || attempt + 1 == kAttempts) return rt::Err(win_code(err));
    Sleep(10);
  }
}

// No handle here stops a program from running but the one that writes, and
// the turn is that handle's sharing: nothing to give up before the close.
std::error_code File::end_writing() { return {}; }

File::File(File&& o) noexcept : h_(std::exchange(o.h_, -1)) {}
// The file held before is closed first and an error from that is lost, as it is in the destructor.
// Whoever needs to know that closing worked calls close() directly.
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    close();
    h_ = std::exchange(o.h_, -1);
  }
  return *this;
}
File::~File() { close(); }

rt::Result<std::size_t, std::error_code> File::read_some(std::span<char> buf) {
  DWORD n = 0;
  // The API counts in 32 bits. Without the cap a buffer of exactly 4 GiB would be cut to 0 and the
  // empty read taken for the end of the file; with it, a call moves at most 1 GiB.
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 30));
  if (!ReadFile(reinterpret_cast<HANDLE>(h_), buf.data(), want, &n, nullptr)) {
    // On a pipe, this error means the writer has closed its end, so it is reported as a normal end
    // of file.
    if (GetLastError() == ERROR_BROKEN_PIPE) return std::size_t{0};
    return rt::Err(last_error());
  }
  return static_cast<std::size_t>(n);
}

rt::Result<std::size_t, std::error_code> File::write_some(std::string_view data) {
  DWORD n = 0;
  DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
  if (!WriteFile(reinterpret_cast<HANDLE>(h_), data.data(), chunk, &n, nullptr)) return rt::Err(last_error());
  return static_cast<std::size_t>(n);
}

std::error_code File::write_all(std::string_view data) {
  while (!data.empty()) {
    auto n = write_some(data);
    if (!n) return n.error();
    // A write that succeeds without taking a byte would repeat forever, so it is turned into an
    // error.
    if (n.value() == 0) return win_code(ERROR_WRITE_FAULT);
    data.remove_prefix(n.value());
  }
  return {};
}

std::error_code File::flush_to_disk() {
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(h_))) return last_error();
  return {};
}

std::error_code File::close() {
  if (h_ == -1) return {};
  // The member is cleared before the handle is closed, so a second close, or the destructor after
  // an explicit one, finds -1 and does nothing.
  HANDLE h = reinterpret_cast<HANDLE>(std::exchange(h_, -1));
  if (!CloseHandle(h)) return last_error();
  return {};
}

// --- the lock file ------------------------------------------------------------

rt::Result<LockedFile, LockRefused> lock_file(const std::filesystem::path& path) {
  // Everything is shared so that a second process can open the file and be refused by the lock
  // instead. That lets the caller tell "held by another" from a file that cannot be opened, which
  // is what the flag in LockRefused says.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return rt::Err(LockRefused{false, last_error()});
  OVERLAPPED ov{};
  // Locks from offset 0, taken from the zeroed ov, over the greatest possible length. A range may
  // reach past the end of the file, so this works on an empty file too. The lock lasts as long as
  // the handle that LockedFile then owns.
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 0xFFFFFFFF, 0xFFFFFFFF, &ov)) {
    // Saved before CloseHandle, which could overwrite it.
    DWORD err = GetLastError();
    CloseHandle(h);
    return rt::Err(LockRefused{err == ERROR_LOCK_VIOLATION, win_code(err)});
  }
  return LockedFile(reinterpret_cast<std::intptr_t>(h));
}

LockedFile::LockedFile(LockedFile&& o) noexcept : h_(std::exchange(o.h_, -1)) {}
LockedFile& LockedFile::operator=(LockedFile&& o) noexcept {
  if (this != &o) {
    if (h_ != -1) CloseHandle(reinterpret_cast<HANDLE>(h_));
    h_ = std::exchange(o.h_, -1);
  }
  return *this;
}
LockedFile::~LockedFile() {
  if (h_ != -1) CloseHandle(reinterpret_cast<HANDLE>(h_));
}

// --- network ----------------------------------------------------------------

rt::Result<std::vector<SocketAddress>, std::string> lookup_host(const std::string& host, std::uint16_t port) {
  // Together with the length check in the loop this keeps the memcpy within bytes. Winsock must
  // have been started with WSAStartup beforehand; this function does not do it.
  static_assert(sizeof(sockaddr_in6) <= sizeof(SocketAddress::bytes));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // The port is passed as digits, such as "443", and this flag keeps it from being looked up as a
  // service name.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  // Windows answers with a WinSock error code.
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return rt::Err(error_text(win_code(static_cast<DWORD>(rc))));
  std::vector<SocketAddress> out;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    // Other families are skipped, so a successful lookup can still return an empty list. The
    // system's order of the addresses is kept.
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    if (ai->ai_addrlen > sizeof(SocketAddress::bytes)) continue;
    SocketAddress a;
    std::memcpy(a.bytes.data(), ai->ai_addr, ai->ai_addrlen);
    a.size = ai->ai_addrlen;
    out.push_back(a);
  }
  ::freeaddrinfo(list);
  return out;
}

// A socket handle cannot be duplicated into this process the POSIX way; the
// handshake's own limit still ends the dial, only later.
SocketBreaker::SocketBreaker(std::intptr_t) {}
SocketBreaker::~SocketBreaker() { (void)dup_; }

// Windows has no corking option: every write goes out as it comes.
void set_tcp_cork(std::intptr_t, bool) {}

// --- time -------------------------------------------------------------------

bool local_time(std::time_t t, std::tm& out) { return localtime_s(&out, &t) == 0; }

// --- desktop ----------------------------------------------------------------

bool is_remote_session() { return GetSystemMetrics(SM_REMOTESESSION) != 0; }

// Windows keeps a single folder of this kind: a second call replaces the first one. Setting it
// also takes the current directory out of the DLL search.
void add_library_folder(const std::filesystem::path& folder) { SetDllDirectoryW(folder.c_str()); }

std::optional<bool> desktop_prefers_dark() {
  DWORD light = 1;
  DWORD size = sizeof light;
  const LSTATUS rc = RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                                  L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
  // A missing value, or one that is not a DWORD, gives no answer rather than a guess. Otherwise
  // the setting says whether apps use the light theme, so 0 means dark.
  if (rc != ERROR_SUCCESS) return std::nullopt;
  return light == 0;
}

}  // namespace nebu::platform

#endif  // _WIN32
