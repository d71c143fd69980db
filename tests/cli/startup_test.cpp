// The start-up guards: the error file, the fatal-error hook, the window-ready
// marker and the two watchdogs, the child one against real processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "config/temp_dir.hpp"
#include "launch/startup.hpp"
#include "rt/panic.hpp"
#include "support/scoped_env.hpp"

using namespace nebu;
using namespace nebu::app;
using nebu::testing::read_file;
using nebu::testing::ScopedEnv;
using nebu::testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string expected_error_text(const std::string& message, const fs::path& file) {
  return "TARNO ADB ZOLT 0.1.0\n"
         "the window could not be created\n"
         "\n" +
         message +
         "\n"
         "\n"
         "Most common causes, in order:\n"
         "1. antivirus removed or blocked the exe (Windows Security > Protection history, then exclude the folder)\n"
         "2. the zip was not unblocked before extracting (right-click the zip > Properties > Unblock)\n"
         "3. no working Direct3D 12 / OpenGL: run on the physical console (not RDP), update the video driver, or try "
         "`--renderer ogl3` / `--renderer sdlr`\n"
         "4. the exe is on a read-only share, so the bundled adb cannot be extracted\n"
         "\n"
         "command for a visible report: nebu-bridge-customer.exe --doctor\n"
         "this file: " +
         file.string() + "\n";
}

// No error box may wait for a click during the tests.
struct NoDisplay {
  NoDisplay() { env.set("DISPLAY", std::nullopt).set("WAYLAND_DISPLAY", std::nullopt); }
  ScopedEnv env;
};

}  // namespace

TEST(StartupError, FileTextAndTempFolderFallback) {
  TempDir dir;
  const std::string message = "every renderer failed:\nsdlr: no\nogl3: no";
  const auto text = write_startup_error(dir.path(), message);
  const auto file = dir / "nebu-bridge-startup-error.txt";
  EXPECT_EQ(text, expected_error_text(message, file));
  EXPECT_EQ(read_file(file), text);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 15);  // 13 lines, two inside the message

  // Written in place: a shorter text leaves nothing of the longer one.
  write_startup_error(dir.path(), "x");
  EXPECT_EQ(read_file(file), expected_error_text("x", file));

  TempDir tmp;
  nebu::testing::write_file(dir / "plain-file", "");
  ScopedEnv tmpdir;
  tmpdir.set("TMPDIR", tmp.path().string());
  const auto fallback = write_startup_error(dir / "plain-file", message);
  EXPECT_EQ(fallback, expected_error_text(message, tmp / "nebu-bridge-startup-error.txt"));
  EXPECT_EQ(read_file(tmp / "nebu-bridge-startup-error.txt"), fallback);
}

TEST(StartupError, NoWindowMessageIsFixed) {
  EXPECT_EQ(no_window_message(),
            "no window after 30 seconds.\n\nThe renderer did not initialise. This is typical of a Remote Desktop "
            "session, a virtual machine, or a video driver that cannot provide Direct3D 12 or OpenGL 3. Try "
            "`--renderer ogl3` or `--renderer sdlr`, run on the physical screen, or update the video driver.");
  EXPECT_EQ(no_window_message().size(), 288u);
}

TEST(ErrorBox, LongLinesAreBrokenAtBlanksElsePathSeparators) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"short", "short"},
      {"one two three four", "one two\nthree four"},
      {"exactly 10", "exactly 10"},
      {"a\n\nb c d e f g h", "a\n\nb c d e f\ng h"},
      // A word longer than a line: after a separator where there is one.
      {"/usr/local/share/file.txt", "/usr/\nlocal/\nshare/\nfile.txt"},
      {"C:\\Users\\x\\AppData", "C:\\Users\\\nx\\AppData"},
      {"abcdefghijklmnop", "abcdefghij\nklmnop"},
      // Columns are characters, not bytes.
      {"ab\xe2\x80\x94" "cd efgh", "ab\xe2\x80\x94" "cd efgh"},
  };
  for (const auto& [text, broken] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(break_lines(text, 10), broken);
  }
}

TEST(ErrorBox, TheLongestTextFitsItsColumnsWithEveryWordKept) {
  const fs::path deep = fs::path("/home/a-rather-long-user-name/Downloads/nebu-bridge-customer-0.1.0-linux-x86_64") /
                        "an-unpacked-folder-with-a-name-that-goes-on-and-on" / "nebu-bridge-startup-error.txt";
  const std::string text = startup_error_text(no_window_message(), deep);
  const std::string shown = box_text(text);
  std::size_t longest = 0;
  std::size_t at = 0;
  while (at <= shown.size()) {
    const auto end = std::min(shown.find('\n', at), shown.size());
    longest = std::max(longest, end - at);  // ASCII: bytes are columns
    at = end + 1;
  }
  EXPECT_LE(longest, kBoxColumns) << shown;
  auto words = [](std::string s) {
    std::erase_if(s, [](char c) { return c == ' ' || c == '\n'; });
    return s;
  };
  EXPECT_EQ(words(shown), words(text));
}

TEST(StartupMarker, FileNamedByProcessIdAndItsLife) {
  TempDir tmp;
  ScopedEnv tmpdir;
  tmpdir.set("TMPDIR", tmp.path().string());
  const auto m = StartupMarker::for_this_process();
  EXPECT_EQ(m.file, tmp / ("nebu-bridge-window-" + std::to_string(::getpid()) + ".ok"));
  EXPECT_FALSE(m.window_created->load());
  m.mark_window_created();
  EXPECT_TRUE(m.window_created->load());
  EXPECT_EQ(read_file(m.file), "window created");
  m.mark_already_reported();
  EXPECT_EQ(read_file(m.file), "already reported");
  m.remove();
  EXPECT_FALSE(fs::exists(m.file));
  m.remove();  // a missing file is fine
}

TEST(FatalErrorHook, ReportsUnlessAnotherRendererIsPendingAndAlwaysRunsThePrevious) {
  NoDisplay no_display;
  std::vector<std::string> previous_saw;
  rt::set_panic_hook([&](const std::string& d) { previous_saw.push_back(d); });
  install_startup_fatal_error_hook();

  const fs::path file = launch_dir() / "nebu-bridge-startup-error.txt";
  fs::remove(file);
  const std::string description = rt::panic_text("renderer blew up", {"launch/x.cpp", 12, 7});

  another_renderer_pending = true;
  ::testing::internal::CaptureStderr();
  rt::report_fatal(description);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(previous_saw, std::vector<std::string>{description});

  another_renderer_pending = false;
  // A fatal error on another thread takes the same way.
  ::testing::internal::CaptureStderr();
  std::thread([&] {
    try {
      rt::panic("renderer blew up", {"launch/x.cpp", 12, 7});
    } catch (...) {
      rt::report_fatal(rt::describe_exception(std::current_exception()));
    }
  }).join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string message = "panic: panicked at launch/x.cpp:12:7:\nrenderer blew up";
  EXPECT_EQ(err, expected_error_text(message, file) + "\n");
  EXPECT_EQ(read_file(file), expected_error_text(message, file));
  EXPECT_EQ(previous_saw, (std::vector<std::string>{description, description}));
  fs::remove(file);
  rt::set_panic_hook([](const std::string& d) { std::fprintf(stderr, "%s\n", d.c_str()); });
}

TEST(InProcessWatchdog, SeesTheFlagAtItsNextTickOrGivesUp) {
  std::atomic<bool> flag{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(30ms);
    flag = true;
  });
  EXPECT_TRUE(watch_for_window(flag, 1000, 5ms));
  setter.join();
  std::atomic<bool> never{false};
  EXPECT_FALSE(watch_for_window(never, 3, 1ms));
}

// --- The watchdog child against real launcher processes -------------------

namespace {

enum class Launcher { NeverShowsWindow, ExitsEarly };

// A child of the test process that acts as the launcher: it can be ended by
// the watchdog like the real one (the same handler), or ends on its own.
// Returns once the launcher is ready (its handler installed). With
// `on_start`, the launcher runs it in a child of its own first, as the real
// launcher starts its watchdog.
pid_t start_launcher(Launcher kind, const std::function<void()>& on_start = {}) {
  int ready[2];
  if (::pipe(ready) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    if (kind == Launcher::NeverShowsWindow) install_watchdog_termination_handler();
    if (on_start && ::fork() == 0) {
      on_start();
      ::_exit(0);
    }
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    ::close(ready[1]);
    if (kind == Launcher::ExitsEarly) {
      ::usleep(200'000);
      ::_exit(0);
    }
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c;
  (void)!::read(ready[0], &c, 1);
  ::close(ready[0]);
  return pid;
}

// Waits for the launcher to end on its own (up to `limit`); -1 when it is
// still running, else its exit code.
int launcher_exit_code(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(5ms);
  }
}

void end_launcher(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

int watch(pid_t pid, const fs::path& error_file, const fs::path& marker, const std::string& seconds) {
  const std::vector<std::string> args = {std::to_string(pid), error_file.string(), marker.string(), seconds};
  return run_startup_watchdog(args);
}

// A launcher with its watchdog child, as the program starts them: the
// watchdog's exit code and standard error land in `results` (the watchdog
// outlives a launcher that it ends).
struct Guarded {
  TempDir results;
  pid_t launcher = -1;

  Guarded(Launcher kind, const fs::path& error_file, const fs::path& marker, const std::string& seconds) {
    const fs::path out = results.path();
    launcher = start_launcher(kind, [out, error_file, marker, seconds] {
      const int fd = ::open((out / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      const int code = watch(::getppid(), error_file, marker, seconds);
      nebu::testing::write_file(out / "code.part", std::to_string(code));
      fs::rename(out / "code.part", out / "code");
    });
  }

  // The watchdog's exit code once it has ended (-1 when it has not within
  // `limit`).
  int watchdog_exit_code(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(results / "code")) {
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(5ms);
    }
    return std::stoi(read_file(results / "code"));
  }
  std::string watchdog_stderr() const { return read_file(results / "err"); }
};

}  // namespace

TEST(WatchdogChild, EndsALauncherWithoutWindowWithExitCodeTwo) {
  NoDisplay no_display;
  TempDir dir;
  for (const std::string seconds : {"0", "+1"}) {
    SCOPED_TRACE(seconds);
    fs::remove(dir / "nebu-bridge-startup-error.txt");
    const auto started = std::chrono::steady_clock::now();
    // The error file's own name is not used: the folder is.
    Guarded g(Launcher::NeverShowsWindow, dir / "other-name.txt", dir / "no-marker.ok", seconds);
    EXPECT_EQ(launcher_exit_code(g.launcher, 10s), 2);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(g.watchdog_exit_code(10s), 0);
    if (seconds == "+1") {
      EXPECT_GE(waited, 1s);
    }
    const auto file = dir / "nebu-bridge-startup-error.txt";
    const auto expected = expected_error_text(no_window_message(), file);
    EXPECT_EQ(read_file(file), expected);
    EXPECT_EQ(g.watchdog_stderr(), expected + "\n");
    EXPECT_FALSE(fs::exists(dir / "other-name.txt"));
  }
}

TEST(WatchdogChild, LeavesALauncherThatExitsEarlyAlone) {
  TempDir dir;
  const auto started = std::chrono::steady_clock::now();
  Guarded g(Launcher::ExitsEarly, dir / "nebu-bridge-startup-error.txt", dir / "no-marker.ok", "30");
  EXPECT_EQ(launcher_exit_code(g.launcher, 5s), 0);
  EXPECT_EQ(g.watchdog_exit_code(20s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(WatchdogChild, AMarkerEndsTheWatch) {
  TempDir dir;
  nebu::testing::write_file(dir / "nebu-bridge-window-1.ok", "window created");
  Guarded g(Launcher::NeverShowsWindow, dir / "nebu-bridge-startup-error.txt", dir / "nebu-bridge-window-1.ok", "30");
  EXPECT_EQ(g.watchdog_exit_code(20s), 0);
  EXPECT_EQ(launcher_exit_code(g.launcher, 0ms), -1);  // still running, untouched
  EXPECT_FALSE(fs::exists(dir / "nebu-bridge-startup-error.txt"));
  end_launcher(g.launcher);
}

TEST(WatchdogChild, TouchesNoProcessButItsParent) {
  NoDisplay no_display;
  TempDir dir;
  // A launcher without window that this watchdog did not come from: the
  // test process is its parent, not its child.
  const pid_t stranger = start_launcher(Launcher::NeverShowsWindow);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(watch(stranger, dir / "nebu-bridge-startup-error.txt", dir / "no-marker.ok", "0"), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(launcher_exit_code(stranger, 1s), -1);  // still running, untouched
  EXPECT_TRUE(fs::is_empty(dir.path()));
  end_launcher(stranger);
}

TEST(WatchdogChild, ArgumentsThatCannotBeUsed) {
  TempDir dir;
  const std::string e = (dir / "nebu-bridge-startup-error.txt").string();
  const std::string m = (dir / "m.ok").string();
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{}, 2},
      {{"123"}, 2},
      {{"123", e}, 2},
      {{"abc", e, m}, 2},
      {{"-1", e, m}, 2},
      {{" 12", e, m}, 2},
      {{"12 ", e, m}, 2},
      {{"+", e, m}, 2},
      {{"0x10", e, m}, 2},
      {{"4294967296", e, m}, 2},  // beyond 32 bits
      // A well-formed id of no process: nothing to guard.
      {{"+4294967295", e, m, "1"}, 0},
  };
  for (const auto& [args, code] : cases) {
    std::string shown;
    for (const auto& a : args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    EXPECT_EQ(run_startup_watchdog(args), code);
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}
