#include "config/files.hpp"

#include "config/utf8.hpp"
#include "platform/platform.hpp"

namespace nebu::config {

rt::Result<std::string, ReadError> read_text_file(const std::filesystem::path& path) {
  auto file = platform::File::open(path, platform::File::Mode::Read);
  if (!file) return rt::Err(ReadError{platform::is_not_found(file.error()), platform::error_text(file.error())});
  std::string text;
  char buf[16384];
  for (;;) {
    auto n = file.value().read_some(buf);
    if (!n) return rt::Err(ReadError{false, platform::error_text(n.error())});
    if (n.value() == 0) break;
    text.append(buf, n.value());
  }
  if (!utf8::is_valid(text)) return rt::Err(ReadError{false, "stream did not contain valid UTF-8"});
  return text;
}

std::filesystem::path temporary_path(const std::filesystem::path& path) {
  auto tmp = path;
  tmp.replace_extension("tmp");
  return tmp;
}

rt::Result<bool, ReplaceFailure> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                              const Replacement& how) {
  using Step = ReplaceFailure::Step;
  const auto tmp = temporary_path(path);
  // The temporary is held against the other writers of the same target
  // (another instance, a doctor run) until it has replaced the target.
  auto file = platform::File::open_exclusive(tmp, how.access);
  if (!file) return rt::Err(ReplaceFailure{Step::Temporary, file.error()});
  std::error_code ec;
  if (how.still_needed && !how.still_needed()) {
    // Still held, so the name is ours to remove: a waiting writer then
    // starts on a fresh file of that name.
    std::filesystem::remove(tmp, ec);
    return false;
  }
  if (auto err = file.value().write_all(bytes)) return rt::Err(ReplaceFailure{Step::Temporary, err});
  if (auto err = file.value().flush_to_disk(); err && how.flush_must_succeed)
    return rt::Err(ReplaceFailure{Step::Temporary, err});
  // The target may be a program: it must not be open for writing once it
  // bears its name, or running it fails (Linux).
  (void)file.value().end_writing();
  // Renamed while still held: the next writer then finds the name free or new.
  std::filesystem::rename(tmp, path, ec);
  (void)file.value().close();
  if (ec) return rt::Err(ReplaceFailure{Step::Rename, ec});
  return true;
}

std::error_code write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return ec;
  }
  // The files written here hold the customer token: readable by their owner
  // only.
  auto replaced = replace_file(path, bytes, {platform::File::Access::Private, true, {}});
  return replaced ? std::error_code() : replaced.error().error;
}

}  // namespace nebu::config
