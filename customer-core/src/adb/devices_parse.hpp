#pragma once
// Reading what adb prints: the device list of "devices -l", the daemon and
// version complaints, and the joining of its two output streams. Text in,
// values out; no process is started here.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "status/status.hpp"

namespace nebu::customer {

// One AdbDevice per line that names a serial and a known state word; header,
// "*" daemon lines, "adb " lines and unknown states (the "no permissions"
// line) are skipped. Never fails.
std::vector<AdbDevice> parse_devices(std::string_view text);

// The failure that a "devices" output reports instead of a list (no daemon,
// a daemon that cannot start, client and server versions apart), tested on
// the lower-cased text in that order; nullopt when it reports none.
std::optional<std::string> devices_output_problem(std::string_view text);

// A usable, authorised phone that is no emulator: state "device" and a model
// that is not empty, not "generic", not an "sdk_gphone" and not an
// "emulator".
bool is_authorized_phone(const AdbDevice& d);

// Standard output, and standard error after it (on a line of its own) when it
// is not blank. A stream that is not valid UTF-8 counts as empty.
std::string join_output(std::string_view out, std::string_view err);

}  // namespace nebu::customer
