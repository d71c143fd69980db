#include "adb/platform_tools.hpp"

#include <fmt/format.h>

#include "adb/carried.hpp"
#include "config/files.hpp"
#include "config/utf8.hpp"
#include "platform/platform.hpp"

namespace nebu::customer {

namespace fs = std::filesystem;

namespace {

inline constexpr std::string_view kVersionFile = "version.txt";

std::string path_error(const fs::path& p, const std::error_code& ec) {
  return fmt::format("{}: {}", p.string(), platform::error_text(ec));
}

// The whole file as text; empty when it cannot be read or is not UTF-8.
std::string read_text_or_empty(const fs::path& p) {
  auto f = platform::File::open(p, platform::File::Mode::Read);
  if (!f) return {};
  std::string text;
  char buf[4096];
  for (;;) {
    auto n = f.value().read_some(buf);
    if (!n) return {};
    if (n.value() == 0) break;
    text.append(buf, n.value());
  }
  return config::utf8::is_valid(text) ? text : std::string();
}

}  // namespace

rt::Result<bool, std::string> write_if_size_differs(const fs::path& path, std::span<const std::uint8_t> bytes,
                                                    bool executable) {
  // Same size counts as up to date: the content is neither hashed nor
  // compared, so a normal start only reads metadata. A program whose execute
  // bits were lost would fail every run, so it is written again.
  auto up_to_date = [&] {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec || size != bytes.size()) return false;
    if (!executable) return true;
    auto st = fs::status(path, ec);
    return !ec && (st.permissions() & fs::perms::owner_exec) != fs::perms::none;
  };
  if (up_to_date()) return false;

  // A doctor run may write the same folder as the session: the writers take
  // turns, and one that waited finds the file already written.
  std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto replaced = config::replace_file(
      path, data,
      {executable ? platform::File::Access::Executable : platform::File::Access::Normal, false,
       [&] { return !up_to_date(); }});
  if (!replaced) {
    // A running adb from this folder can hold the old file (Windows): the
    // rename then fails and the old file stays; the next call reuses the
    // temporary file.
    const auto& f = replaced.error();
    return rt::Err(path_error(f.step == config::ReplaceFailure::Step::Rename ? path : config::temporary_path(path),
                              f.error));
  }
  return replaced.value();
}

std::string revision_of(std::string_view description) {
  while (!description.empty()) {
    auto lf = description.find('\n');
    auto line = description.substr(0, lf);
    description = lf == std::string_view::npos ? std::string_view() : description.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    constexpr std::string_view key = "Pkg.Revision=";
    if (line.size() > 12 && line.starts_with(key)) return std::string(config::utf8::trim(line.substr(key.size())));
  }
  return "unknown";
}

std::string version_stamp(std::string_view description) {
  return fmt::format("{} ({})\n", revision_of(description), config::utf8::trim(description));
}

rt::Result<PlatformTools, std::string> prepare_tools_from(const fs::path& dir, std::span<const CarriedFile> files,
                                                          std::string_view description) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return rt::Err(path_error(dir, ec));

  bool extracted = false;
  for (const auto& file : files) {
    auto wrote = write_if_size_differs(dir / file.name, file.bytes, file.executable);
    if (!wrote) return rt::Err(std::move(wrote.error()));
    extracted = extracted || wrote.value();
  }

  // The stamp is a courtesy for whoever looks into the folder: a failure to
  // write it is not a failure of the tools.
  const std::string stamp = version_stamp(description);
  const fs::path stamp_path = dir / kVersionFile;
  if (read_text_or_empty(stamp_path) != stamp) {
    if (auto f = platform::File::open(stamp_path, platform::File::Mode::Truncate)) (void)f.value().write_all(stamp);
  }

  const fs::path adb = dir / (files.empty() ? carried::adb_name() : files.front().name);
  (void)fs::status(adb, ec);  // sets `ec` also when the file is missing
  if (ec)
    return rt::Err(fmt::format("{} is missing after extraction", adb.string()));
  return PlatformTools{dir, adb, extracted};
}

rt::Result<PlatformTools, std::string> prepare_platform_tools(const fs::path& dir) {
  return prepare_tools_from(dir, carried::files(), carried::description());
}

std::string platform_tools_revision() { return revision_of(carried::description()); }

}  // namespace nebu::customer
