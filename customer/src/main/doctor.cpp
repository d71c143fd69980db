// The doctor report's facts: the executable, the settings file and the
// platform-tools written out for real.
#include "main/doctor.hpp"

#include <system_error>

#include "adb/platform_tools.hpp"
#include "platform/platform.hpp"

namespace nebu::app {

DoctorReport build_doctor_report(const config::Settings& settings, const std::filesystem::path& exe_dir,
                                 const std::filesystem::path& tools_dir, const std::string& renderer_label) {
  DoctorFacts facts;
  facts.exe = platform::current_exe().value_or(exe_dir);
  facts.renderer_label = renderer_label;
  std::error_code ec;
  const auto st = std::filesystem::status(settings.config_path, ec);
  // Both questions use the one status result, so they cannot disagree if the file changes in
  // between; a status error counts as no file.
  facts.settings_file_present = !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
  facts.tools_dir = tools_dir;
  auto tools = customer::prepare_platform_tools(tools_dir);
  // Either adb and the revision are filled or the error is. format_doctor_report picks its lines
  // by whether adb is set, so it must stay empty on failure.
  if (tools) {
    facts.adb = tools.value().adb;
    facts.tools_revision = customer::platform_tools_revision();
  } else {
    facts.tools_error = tools.error();
  }
  return format_doctor_report(settings, facts);
}

}  // namespace nebu::app
