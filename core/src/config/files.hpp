#pragma once
// Reading a whole text file and replacing a file atomically.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "rt/result.hpp"

namespace nebu::config {

struct ReadError {
  bool not_found = false;  // the file does not exist
  // "Permission denied (os error 13)", "stream did not contain valid UTF-8", ...
  std::string message;
};

// The whole file, which must be valid UTF-8.
rt::Result<std::string, ReadError> read_text_file(const std::filesystem::path& path);

// Writes `bytes` to `path` so that a reader sees either the old or the new
// content: the parent folders are created, the bytes go to a sibling with the
// extension "tmp" ("config.json" -> "config.tmp"), are flushed to the disk and
// the sibling is renamed over the target. Writers of the same target (two
// programs at once) take turns on the sibling: one never truncates or renames
// what another is writing. Returns the first error; a temporary file left
// behind by a failed step is not removed.
std::error_code write_atomic(const std::filesystem::path& path, std::string_view bytes);

// The sibling `write_atomic` writes first.
std::filesystem::path temporary_path(const std::filesystem::path& path);

}  // namespace nebu::config
