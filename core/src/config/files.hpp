#pragma once
// Reading a whole text file and replacing a file atomically.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/platform.hpp"
#include "rt/result.hpp"

namespace nebu::config {

struct ReadError {
  bool not_found = false;  // the file does not exist
  // "Permission denied (os error 13)", "stream did not contain valid UTF-8", ...
  std::string message;
};

// The whole file, which must be valid UTF-8.
rt::Result<std::string, ReadError> read_text_file(const std::filesystem::path& path);

// How `replace_file` writes.
struct Replacement {
  // Who may use the file (its mode on Linux).
  platform::File::Access access = platform::File::Access::Normal;
  // Whether a failed flush to the disk fails the write; else it is ignored.
  bool flush_must_succeed = true;
  // Asked once the temporary is held, so after any writer that went first
  // has finished: false leaves the target as it is and removes the (empty)
  // temporary. Unset: the target is always replaced.
  std::function<bool()> still_needed;
};

struct ReplaceFailure {
  enum class Step {
    Temporary,  // opening, writing or flushing the temporary sibling
    Rename,     // renaming it over the target
  };
  Step step;
  std::error_code error;
};

// Replaces `path` with `bytes` through its sibling `temporary_path(path)`
// and a rename, so that a reader sees either the old or the new file. Writers
// of the same target, in this process or another, take turns on the sibling:
// it is held from before it is emptied until it has been renamed, so one never
// truncates or renames what another is writing. The parent folder must exist.
// Answers whether the target was replaced; the temporary is left behind by a
// failed write or rename.
rt::Result<bool, ReplaceFailure> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                              const Replacement& how);

// Writes `bytes` to `path` so that a reader sees either the old or the new
// content: the parent folders are created, the bytes go to a sibling with the
// extension "tmp" ("config.json" -> "config.tmp"), are flushed to the disk and
// the sibling is renamed over the target (`replace_file`, readable by the
// owner only). Returns the first error; a temporary file left behind by a
// failed step is not removed.
std::error_code write_atomic(const std::filesystem::path& path, std::string_view bytes);

// The sibling `write_atomic` writes first.
std::filesystem::path temporary_path(const std::filesystem::path& path);

}  // namespace nebu::config
