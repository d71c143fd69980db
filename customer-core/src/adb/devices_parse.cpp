/*
 * Turns adb's printed text into values and keeps no state between calls. join_output merges the
 * two streams of a run; devices_output_problem searches a text for known complaints, and
 * parse_devices cuts it into lines and words to build device records, whose state and model
 * is_authorized_phone then judges. The problem check belongs before the parsing, because
 * parse_devices drops lines it does not recognise and cannot tell a complaint from an empty list.
 */
#include "adb/devices_parse.hpp"

#include <algorithm>
#include <array>

#include "config/utf8.hpp"

namespace nebu::customer {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The views point into the caller's text and must not outlive it; parse_devices copies what it
// keeps. Runs of blanks give no empty words.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Only A to Z change, so the bytes of multi-byte UTF-8 characters stay intact.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

constexpr std::array<std::string_view, 7> kStates = {"device",   "rescue",     "offline",     "recovery",
                                                      "sideload", "bootloader", "unauthorized"};

}  // namespace

std::vector<AdbDevice> parse_devices(std::string_view text) {
  std::vector<AdbDevice> out;
  while (!text.empty()) {
    auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = config::utf8::trim(line);
    if (line.empty() || line.starts_with("List of devices") || line.starts_with("*") || line.starts_with("adb "))
      continue;
    auto w = words(line);
    if (w.size() < 2) continue;
    // The state must match a whole word: a line "SERIAL no permissions" has "no" in this place and
    // is dropped.
    if (std::find(kStates.begin(), kStates.end(), w[1]) == kStates.end()) continue;
    AdbDevice d;
    d.serial = std::string(w[0]);
    d.state = std::string(w[1]);
    for (std::size_t i = 2; i < w.size(); ++i) {
      // The split is at the first colon, so later colons stay in the value. "model:Pixel_7" is
      // stored as "Pixel 7", and a repeated key keeps its last value.
      auto colon = w[i].find(':');
      if (colon == std::string_view::npos) continue;
      auto key = w[i].substr(0, colon);
      std::string value(w[i].substr(colon + 1));
      if (key == "model") {
        std::replace(value.begin(), value.end(), '_', ' ');
        d.model = std::move(value);
      } else if (key == "product") {
        d.product = std::move(value);
      } else if (key == "device") {
        d.device = std::move(value);
      } else if (key == "transport_id") {
        d.transport_id = std::move(value);
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::optional<std::string> devices_output_problem(std::string_view text) {
  const std::string low = lower_ascii(text);
  if (contains(low, "cannot connect to daemon")) return "ADB server is not running (cannot connect to daemon)";
  if (contains(low, "failed to start daemon")) return "ADB server failed to start";
  // Naming the server version is not enough; a mismatch phrase must also occur somewhere in the
  // text.
  if (contains(low, "adb server version") &&
      (contains(low, "doesn't match") || contains(low, "does not match") || contains(low, "different")))
    return "ADB client/server version mismatch \xE2\x80\x94 use matching platform-tools";
  return std::nullopt;
}

bool is_authorized_phone(const AdbDevice& d) {
  if (d.state != "device") return false;
  std::string model = lower_ascii(d.model);
  if (model.empty() || model == "generic" || contains(model, "emulator")) return false;
  // The stored model has blanks where adb printed underscores.
  std::replace(model.begin(), model.end(), ' ', '_');
  // A stored "sdk gphone64 x86 64" has become "sdk_gphone64_x86_64" by now and is refused. Only
  // the start counts here, whereas "emulator" is refused anywhere in the model.
  return !model.starts_with("sdk_gphone");
}

std::string join_output(std::string_view out, std::string_view err) {
  std::string text = config::utf8::is_valid(out) ? std::string(out) : std::string();
  if (!config::utf8::is_valid(err)) err = {};
  // Trimming serves the test alone; the text is appended unchanged. "a" or "a\n" followed by "b"
  // both give "a\nb".
  if (!config::utf8::trim(err).empty()) {
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += err;
  }
  return text;
}

}  // namespace nebu::customer
