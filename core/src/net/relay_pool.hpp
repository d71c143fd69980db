#pragma once
// The relay endpoints of a tunnel, in the order they are tried.
#include <string>
#include <string_view>
#include <vector>

namespace nebu::net {

// Endpoint URLs trimmed of white space, without empty entries and without
// repeats (byte-for-byte after trimming; the first occurrence keeps its place).
class RelayPool {
 public:
  RelayPool() = default;
  explicit RelayPool(std::vector<std::string> urls);

  // Copies of the entries in pool order; position i is endpoint i.
  std::vector<std::string> urls() const { return urls_; }
  std::size_t size() const { return urls_.size(); }
  bool empty() const { return urls_.empty(); }

 private:
  std::vector<std::string> urls_;
};

// The text without Unicode white space (the White_Space property) at either
// end. Bytes that are not well-formed UTF-8 stop the trimming.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace nebu::net
