// The doctor report's layout and the report file.
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "config/portable.hpp"
#include "config/token.hpp"
#include "config/utf8.hpp"
#include "main/doctor.hpp"
#include "product/product.hpp"
#include "platform/platform.hpp"

namespace nebu::app {

namespace {

// Eleven blanks: a label padded to nine characters plus ": ". A change to the label width has to
// change this too.
constexpr std::string_view kContinuation = "           ";  // under the values, after "label    : "

}  // namespace

bool is_placeholder_relay(std::string_view relay_url) {
  return relay_url.find(config::PLACEHOLDER_RELAY_DOMAIN) != std::string_view::npos ||
         relay_url.find("YOUR-RELAY") != std::string_view::npos;
}

DoctorReport format_doctor_report(const config::Settings& s, const DoctorFacts& facts) {
  const bool placeholder = is_placeholder_relay(s.relay_url);
  std::string t;
  // Holds a reference to t, so it must not be called once t has been moved into the result.
  auto line = [&t](std::string text) {
    t += text;
    t += '\n';
  };
  line(version_text());
  line(fmt::format("os       : {} {}", platform::target_os(), platform::target_arch()));
  line(fmt::format("exe      : {}", facts.exe.string()));
  line(fmt::format("renderer : {}", facts.renderer_label));
  // The report is meant to be passed on, so the relay URL and the token below go through the
  // masking functions; a new line should not print either one raw.
  line(fmt::format("relay    : {}", mask_relay_url(s.relay_url, s.token)));
  if (placeholder) line(fmt::format("{}placeholder — set relay_url in {}", kContinuation, s.config_path.string()));
  line(facts.settings_file_present ? fmt::format("settings : {} (portable overrides)", s.config_path.string())
                                   : fmt::format("settings : built-in defaults; no {}", s.config_path.string()));
  line(fmt::format("token    : {} ({})", config::mask_token(s.token), config::token_source_label(s.token_source)));
  line(fmt::format("local    : 127.0.0.1:{} adb, manage_adb={}, autostart={}, theme={}", s.adb_port, s.manage_adb,
                   s.autostart, config::theme_label(s.theme)));
  if (facts.adb) {
    line(fmt::format("adb      : {} (bundled {})", facts.adb->string(), facts.tools_revision));
  } else {
    line(fmt::format("adb      : could not be prepared: {}", facts.tools_error));
    line(fmt::format("{}fix: make {} writable", kContinuation, facts.tools_dir.string()));
  }
  for (const auto& w : s.warnings) line(fmt::format("warning  : {}", w));
  // Only a placeholder relay or a missing adb degrades the verdict. A report with two warnings and
  // no settings file is still OK when the relay is filled in and adb was written out.
  const bool ok = !placeholder && facts.adb.has_value();
  line(fmt::format("state    : {}", ok ? "OK — the window and the bundled adb can start" : "DEGRADED — see the lines above"));
  return DoctorReport{std::move(t), ok};
}

std::filesystem::path write_doctor_report(std::string_view text, const std::filesystem::path& exe_dir) {
  // Binary mode keeps "\n" as it is on Windows too, and trunc replaces an earlier report instead
  // of appending to it.
  auto write = [text](const std::filesystem::path& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Small writes may sit in the stream's buffer, so an error such as a full disk can show only
    // at the flush; the state is therefore tested after it.
    out.flush();
    return static_cast<bool>(out);
  };
  std::filesystem::path path = exe_dir / kDoctorReportFileName;
  if (write(path)) return path;
  // Reached when the executable's folder takes no file, for example because the user may not write
  // there.
  path = platform::temp_dir() / kDoctorReportFileName;
  write(path);  // a second failure still names this path
  return path;
}

}  // namespace nebu::app
