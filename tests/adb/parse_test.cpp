// What adb prints, read as text: device lists, complaints, stream joining and
// the phone rule. Literal outputs; no process is started.
#include <gtest/gtest.h>

#include "adb/devices_parse.hpp"

namespace nebu::customer {
namespace {

// The order is model, product, device, while adb prints product before model, so take care when
// copying values from an output line. Fields left out are empty, which is also what the parser
// gives for keys that are not in the line.
AdbDevice dev(std::string serial, std::string state, std::string model = "", std::string product = "",
              std::string device = "", std::string transport = "") {
  return {std::move(serial), std::move(state), std::move(model), std::move(product), std::move(device),
          std::move(transport)};
}

// `want` is compared as a whole list, so the order of the devices and each compared field count;
// `name` only labels a failure.
struct ParseCase {
  const char* name;
  std::string text;
  std::vector<AdbDevice> want;
};

// A line is kept when its second word is a known state, so "no permissions" drops out. So do
// "host" and "connecting", which is why nine lines in the state row give seven devices.
// Underscores in a model become spaces: "SM_A525F" is "SM A525F". A key ends at its first colon,
// so "device:d:e" gives "d:e", and the colon in a wireless serial does no harm because the serial
// is the first word.
TEST(ParseDevices, Table) {
  const ParseCase cases[] = {
      {"usb phone with header and blank line",
       "List of devices attached\n"
       "R58N12ABC              device usb:1-1 product:a52q model:SM_A525F device:a52q transport_id:3\n"
       "\n",
       {dev("R58N12ABC", "device", "SM A525F", "a52q", "a52q", "3")}},
      {"unauthorized is kept", "List of devices attached\nR58N12ABC\tunauthorized usb:1-1 transport_id:4\n",
       {dev("R58N12ABC", "unauthorized", "", "", "", "4")}},
      {"offline alone keeps every key empty", "emulator-5554 offline\n", {dev("emulator-5554", "offline")}},
      {"missing permissions line is dropped",
       "List of devices attached\n"
       "0123456789ABCDEF       no permissions (missing udev rules? user is in the plugdev group); see "
       "[http://developer.android.com/tools/device.html] usb:1-1 transport_id:2\n",
       {}},
      {"daemon lines are dropped",
       "* daemon not running; starting now at tcp:5037\n* daemon started successfully\nList of devices attached\n",
       {}},
      {"adb lines are dropped", "adb server version (41) doesn't match this client (39); killing...\nX device\n",
       {dev("X", "device")}},
      {"windows line ends, surrounding blanks", "List of devices attached\r\r\n  A device model:Pixel_7  \r\n",
       {dev("A", "device", "Pixel 7")}},
      {"every known state word",
       "a device\nb rescue\nc offline\nd recovery\ne sideload\nf bootloader\ng unauthorized\nh host\ni connecting\n",
       {dev("a", "device"), dev("b", "rescue"), dev("c", "offline"), dev("d", "recovery"), dev("e", "sideload"),
        dev("f", "bootloader"), dev("g", "unauthorized")}},
      {"a line of one word is skipped", "lonely\n", {}},
      {"keys: repeats replace, empty values, unknown keys and plain words",
       "S device model:One model:Two product: weird:x plain device:d:e\n", {dev("S", "device", "Two", "", "d:e")}},
      {"wireless serial with a colon", "192.168.1.20:5555 device product:p model:M device:d transport_id:7",
       {dev("192.168.1.20:5555", "device", "M", "p", "d", "7")}},
      {"empty text", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_devices(c.text), c.want) << c.name;
}

// Checked in any letter case, with a fixed order: the second row holds both daemon complaints, and
// "cannot connect" wins over "failed to start". The words "adb server version" alone are no
// problem; the line must also say that it does not match or is different.
TEST(DevicesOutputProblem, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // The dash is written as its three UTF-8 bytes. The space after \x94 also ends the escape, which
  // would otherwise take in following hex digits.
  const std::string mismatch = "ADB client/server version mismatch \xE2\x80\x94 use matching platform-tools";
  const Case cases[] = {
      {"error: cannot connect to daemon at tcp:5037: Connection refused\n",
       "ADB server is not running (cannot connect to daemon)"},
      {"* failed to start daemon\nerror: cannot connect to daemon\n",
       "ADB server is not running (cannot connect to daemon)"},
      {"* daemon not running\n* FAILED TO START DAEMON\n", "ADB server failed to start"},
      {"adb server version (41) doesn't match this client (40); killing...\nList of devices attached\nA device\n",
       mismatch},
      {"ADB SERVER VERSION (41) DOES NOT MATCH this client\n", mismatch},
      {"adb server version is different\n", mismatch},
      {"adb server version (41) is fine\n", std::nullopt},
      {"List of devices attached\nA device\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(devices_output_problem(c.text), c.want) << c.text;
}

// The state must be "device" and the model not empty. "generic" is refused only as the whole
// model, so "generic phone" passes, while "emulator" and "sdk gphone" are refused inside a longer
// name, the latter with spaces or underscores.
TEST(AuthorizedPhone, Table) {
  struct Case {
    AdbDevice d;
    bool want;
  };
  const Case cases[] = {
      {dev("a", "device", "Pixel 7"), true},
      {dev("a", "device", "SM A525F"), true},
      {dev("a", "unauthorized", "Pixel 7"), false},
      {dev("a", "offline", "Pixel 7"), false},
      {dev("a", "device", ""), false},
      {dev("a", "device", "generic"), false},
      {dev("a", "device", "Generic"), false},
      {dev("a", "device", "generic phone"), true},
      {dev("a", "device", "sdk gphone64 x86 64"), false},
      {dev("a", "device", "sdk_gphone_x86"), false},
      {dev("a", "device", "SDK GPHONE"), false},
      {dev("a", "device", "Android SDK built for x86 Emulator"), false},
      {dev("a", "device", "myEMULATORx"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_authorized_phone(c.d), c.want) << c.d.model << " " << c.d.state;
}

// A line break is added only when stdout does not end with one: "abc\n" and "warn\n" give no blank
// line between them. A blank stderr is dropped, but one with text keeps its own blanks, as "  x  "
// shows. A stream that is not valid UTF-8, such as "\xff", counts as empty and leaves the other
// one alone.
TEST(JoinOutput, Table) {
  struct Case {
    std::string out, err, want;
  };
  const Case cases[] = {
      {"abc", "warn", "abc\nwarn"},
      {"abc\n", "warn\n", "abc\nwarn\n"},
      {"", "warn", "warn"},
      {"abc", "   \n\t", "abc"},
      {"abc", "", "abc"},
      {"abc", "  x  ", "abc\n  x  "},
      {"\xff\xfe", "warn", "warn"},
      {"abc", "\xff", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_output(c.out, c.err), c.want) << c.out << "|" << c.err;
}

}  // namespace
}  // namespace nebu::customer
