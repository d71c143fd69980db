#pragma once
// A stand-in for the adb program where a phone or an exact output is needed:
// a shell script that answers each command word with a given reply (per port,
// or for any port) and records every call's arguments and its HOME and
// USERPROFILE. Without a reply a command prints nothing and exits with 0.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/temp_dir.hpp"

namespace nebu::testing {

class FakeAdb {
 public:
  struct Reply {
    Reply(std::string out = "", std::string err = "", int code = 0, std::string before = "")
        : out(std::move(out)), err(std::move(err)), code(code), before(std::move(before)) {}
    std::string out;
    std::string err;
    int code;
    // A shell command run before the output, e.g. "sleep 3".
    std::string before;
  };

  FakeAdb() {
    std::ostringstream s;
    s << "#!/bin/sh\n"
      << "d='" << dir_.path().string() << "'\n"
      << "printf '%s\\n' \"$*\" >> \"$d/calls\"\n"
      << "printf '%s|%s\\n' \"$HOME\" \"$USERPROFILE\" >> \"$d/env\"\n"
      << "port=5037\n"
      << "if [ \"$1\" = -P ]; then port=$2; shift 2; fi\n"
      << "r=\"$d/reply/$port/$1\"\n"
      << "[ -d \"$r\" ] || r=\"$d/reply/any/$1\"\n"
      << "[ -f \"$r/before\" ] && . \"$r/before\"\n"
      << "[ -f \"$r/out\" ] && cat \"$r/out\"\n"
      << "[ -f \"$r/err\" ] && cat \"$r/err\" >&2\n"
      << "[ -f \"$r/code\" ] && exit \"$(cat \"$r/code\")\"\n"
      << "exit 0\n";
    write_file(program(), s.str());
    ::chmod(program().c_str(), 0755);
  }

  std::filesystem::path program() const { return dir_ / "adb"; }

  // Puts the script at `path`, padded to `size` bytes: where the carried adb
  // is expected to be, a file of its size is kept as it is, so a session that
  // writes out its platform-tools then runs this script.
  void install_padded(const std::filesystem::path& path, std::size_t size) const {
    std::string script = read_file(program());
    if (script.size() + 1 > size) throw std::runtime_error("the fake adb does not fit");
    script += '#';
    script.resize(size, '#');
    write_file(path, script);
    ::chmod(path.c_str(), 0755);
  }

  // The reply to `command` on `port` (0: on any port without its own).
  void on(const std::string& command, const Reply& r, std::uint16_t port = 0) {
    auto d = dir_ / "reply" / (port ? std::to_string(port) : std::string("any")) / command;
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    if (!r.out.empty()) write_file(d / "out", r.out);
    if (!r.err.empty()) write_file(d / "err", r.err);
    if (r.code != 0) write_file(d / "code", std::to_string(r.code));
    if (!r.before.empty()) write_file(d / "before", r.before + "\n");
  }

  // Each call's arguments joined by blanks, in order.
  std::vector<std::string> calls() const { return lines("calls"); }
  // Each call's "HOME|USERPROFILE".
  std::vector<std::string> envs() const { return lines("env"); }
  void clear_calls() const {
    std::filesystem::remove(dir_ / "calls");
    std::filesystem::remove(dir_ / "env");
  }

 private:
  std::vector<std::string> lines(const char* name) const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(dir_ / name)) return out;
    std::istringstream in(read_file(dir_ / name));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  TempDir dir_;
};

}  // namespace nebu::testing
