// The USB driver helper against a fake powershell on PATH, and without one.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/temp_dir.hpp"
#include "driver/usb_driver.hpp"
#include "support/scoped_env.hpp"

namespace nebu::customer {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A "powershell" that records its arguments one per line and answers with
// the given streams and exit code.
class FakePowerShell {
 public:
  // The answers sit in files that the script prints with cat, so their quotes and line breaks need
  // no shell quoting. The arguments go one per line to another file, which each run overwrites.
  explicit FakePowerShell(const std::string& out = "", const std::string& err = "", int code = 0) {
    write_file(dir_ / "out", out);
    write_file(dir_ / "err", err);
    write_file(dir_ / "bin" / "powershell", "#!/bin/sh\n"
                                            "d='" + dir_.path().string() + "'\n"
                                            "printf '%s\\n' \"$@\" > \"$d/args\"\n"
                                            "cat \"$d/out\"; cat \"$d/err\" >&2\n"
                                            "exit " + std::to_string(code) + "\n");
    ::chmod((dir_ / "bin" / "powershell").c_str(), 0755);
    // The fake comes first, and the two system folders stay because the script itself needs cat.
    env_.set("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");
  }
  // Throws when the fake has not been run, since the file is missing then.
  std::string args() const { return read_file(dir_ / "args"); }

 private:
  TempDir dir_;
  testing::ScopedEnv env_;
};

// The folder that PowerShell would see in `$d='...'` (a doubled quote is one).
std::string powershell_folder(const std::string& script) {
  auto at = script.find("$d='");
  if (at == std::string::npos) return "<none>";
  std::string out;
  // The opening $d=' is four characters long. In O''Brien the first quote is followed by another,
  // so one is kept and both are passed; a quote with none after it ends the text.
  for (std::size_t i = at + 4; i < script.size(); ++i) {
    if (script[i] == '\'') {
      if (i + 1 < script.size() && script[i + 1] == '\'') {
        out += '\'';
        ++i;
        continue;
      }
      return out;
    }
    out += script[i];
  }
  return "<unterminated>";
}

TEST(UsbDriver, DownloadRunsTheScriptAndWritesTheInstructions) {
  TempDir tmp;
  FakePowerShell ps;
  // Quotes and blanks make this a hard path: left single, a quote would end the script's string
  // early.
  const fs::path folder = tmp / "O'Brien's files" / "usb-driver";
  auto r = download_usb_driver(folder);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value(), folder);

  const std::string text = read_file(folder / "READ-ME-FIRST.txt");
  EXPECT_EQ(text, kReadMeText);
  EXPECT_EQ(text.size(), 1148u);
  EXPECT_TRUE(text.starts_with("NebuBridge - USB driver install (2 minutes)\n====="));
  EXPECT_TRUE(text.ends_with("Ye folder delete kar sakte ho jab phone connect ho jaye.\n"));

  // Each single quote is doubled, the PowerShell way to write one inside a single-quoted string.
  const std::string f = tmp.path().string() + "/O''Brien''s files/usb-driver";
  const std::string script =
      "$ErrorActionPreference='Stop'; $d='" + f +
      "'; Invoke-WebRequest -UseBasicParsing -Uri "
      "'https://dl.google.com/android/repository/usb_driver_r13-windows.zip' -OutFile \"$d\\usb_driver.zip\"; "
      "Expand-Archive -Path \"$d\\usb_driver.zip\" -DestinationPath $d -Force; Start-Process explorer.exe $d";
  EXPECT_EQ(ps.args(), "-NoProfile\n-NonInteractive\n-Command\n" + script + "\n");
  EXPECT_EQ(powershell_folder(script), folder.string());
  EXPECT_EQ(download_script(folder), script);
}

// The message is what the command wrote to standard error, trimmed. Standard output is not used,
// and blank error output gives a fixed text. A byte that is not UTF-8 becomes the replacement
// character U+FFFD, the bytes EF BF BD.
TEST(UsbDriver, DownloadFailures) {
  TempDir tmp;
  {
    FakePowerShell ps("", "\n  Invoke-WebRequest : Unable to connect to the remote server  \r\n", 1);
    EXPECT_EQ(download_usb_driver(tmp / "a").error(), "Invoke-WebRequest : Unable to connect to the remote server");
  }
  {
    FakePowerShell ps("progress on stdout", "  \n", 1);
    EXPECT_EQ(download_usb_driver(tmp / "b").error(), "driver download failed");
  }
  {
    FakePowerShell ps("", "\xff oops", 1);
    EXPECT_EQ(download_usb_driver(tmp / "c").error(), "\xEF\xBF\xBD oops");
  }
  write_file(tmp / "file", "x");
  // This fake would succeed, so the error has to come from creating the folder, whose parent is a
  // plain file.
  FakePowerShell ps;
  EXPECT_EQ(download_usb_driver(tmp / "file" / "usb-driver").error(),
            "cannot create " + (tmp / "file" / "usb-driver").string() + ": Not a directory (os error 20)");
}

TEST(UsbDriver, WithoutPowerShell) {
  TempDir tmp;
  testing::ScopedEnv env;
  // This folder is never created, so the search for the program finds nothing.
  env.set("PATH", (tmp / "empty").string());
  EXPECT_EQ(download_usb_driver(tmp / "d").error(), "cannot run PowerShell: No such file or directory (os error 2)");
  // The instructions were written before PowerShell was tried.
  EXPECT_TRUE(fs::exists(tmp / "d" / "READ-ME-FIRST.txt"));
  // Without PowerShell the query reports no devices instead of an error.
  EXPECT_TRUE(problem_devices().empty());
}

TEST(UsbDriver, ProblemDevicesFromTheQuery) {
  // Exit code 1 and the error text are ignored. Lines are trimmed, blank ones dropped, and the
  // last one counts without a line break.
  FakePowerShell ps("\r\nUSB\\VID_18D1&PID_4EE7\\R58N12ABC\r\n   \r\n  ACPI\\PNP0A08\\0  \r\nlast", "ignored", 1);
  EXPECT_EQ(problem_devices(), (std::vector<std::string>{"USB\\VID_18D1&PID_4EE7\\R58N12ABC", "ACPI\\PNP0A08\\0", "last"}));
  EXPECT_EQ(ps.args(), "-NoProfile\n-NonInteractive\n-Command\n"
                       "Get-PnpDevice -PresentOnly -ErrorAction SilentlyContinue | Where-Object { $_.Status -eq "
                       "'Error' } | Select-Object -First 8 -ExpandProperty InstanceId\n");
  EXPECT_TRUE(parse_problem_devices("").empty());
}

// A device counts when its id starts with USB and a backslash, in upper or lower case, and one
// such id in the list is enough. USBSTOR\DISK has no backslash after USB and does not count.
TEST(UsbDriver, MissingDriverRule) {
  struct Case {
    std::vector<std::string> ids;
    bool want;
  };
  const Case cases[] = {
      {{"USB\\VID_18D1&PID_4EE7\\R58N"}, true},
      {{"usb\\vid_04e8&pid_6860\\x"}, true},
      {{"ACPI\\PNP0A08\\0"}, false},
      {{"ACPI\\PNP0A08\\0", "Usb\\Vid_1234"}, true},
      {{"USBSTOR\\DISK"}, false},
      {{}, false},
  };
  // The row with no ids has no first element to print, hence the test for an empty list.
  for (const auto& c : cases) EXPECT_EQ(usb_driver_missing(c.ids), c.want) << (c.ids.empty() ? "" : c.ids[0]);
}

}  // namespace
}  // namespace nebu::customer
