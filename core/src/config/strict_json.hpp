#pragma once
// Strict typed reading of our two JSON files (the portable settings file and
// the identity file). All the reading rules live here:
//   - only space, tab, line feed and carriage return are white space; a
//     byte-order mark is an unexpected character like any other;
//   - a record is an object (keys in any order, unknown keys skipped but still
//     checked for well-formed JSON, a known key twice refused) or an array of
//     its values by position; missing values take their defaults unless the
//     field is required;
//   - types are exact: a string is a string, a u16 an integer from 0 to 65535
//     without fraction or sign, a boolean true or false; null is never a value;
//   - a unit enumeration is its variant name as a string, or an object with
//     that name as its one key and null as the value;
//   - after the top-level value only white space may follow.
// Every error names the line and the column (in bytes) where reading stopped,
// as "{message} at line {line} column {column}". A string of the wrong type
// is named in the masked form of `mask_token` only (it may be the token).
//
// nlohmann-json is not used here: its SAX events carry no positions, its lexer
// skips a byte-order mark on its own and its error texts are its own.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nebu::config {

struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // "{message} at line {line} column {column}".
  std::string to_string() const;
};

namespace json {

class Reader;

// One field of a record: its key in the object form, its position in the
// array form, and how its value is read into the record.
struct Field {
  std::string_view name;
  bool required = false;
  std::function<void(Reader&)> read;
};

// A cursor over the text. Its readers throw an internal exception on the first
// error; `parse` below turns that into a `JsonError`.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // A record named `name` ("struct {name}" in errors).
  void read_struct(std::string_view name, std::span<const Field> fields);
  std::string read_string();
  bool read_bool();
  std::uint16_t read_u16();
  std::vector<std::string> read_string_list();
  // The index of the variant named in `names`.
  std::size_t read_unit_variant(std::span<const std::string_view> names);

  // Only white space left.
  void end();

 private:
  struct Failure;
  struct Number;
  using Byte = unsigned char;

  friend std::optional<JsonError> parse(std::string_view, const std::function<void(Reader&)>&);

  std::optional<Byte> peek() const;
  std::optional<Byte> next_char();
  std::optional<Byte> parse_whitespace();
  void eat() { ++index_; }

  // An error where reading stopped, or at the next byte.
  Failure error(std::string_view message) const;
  Failure peek_error(std::string_view message) const;
  // Gives an error raised without a position the current one.
  void fix_position(Failure& failure) const;
  Failure peek_invalid_type(std::string_view expected);

  void parse_ident(std::string_view rest);
  Number parse_integer(bool positive);
  std::string parse_str();
  void parse_escape(std::string& out);
  std::uint32_t decode_hex_escape();
  void parse_unicode_escape(std::string& out);

  std::string deserialize_str(std::string_view expected);
  void deserialize_unit();
  std::size_t variant_identifier(std::span<const std::string_view> names);

  bool next_element(bool& first);
  void end_seq();
  std::optional<std::string> next_key(bool& first);
  void parse_object_colon();
  void end_map();
  void visit_struct_seq(std::string_view name, std::span<const Field> fields);
  void visit_struct_map(std::span<const Field> fields);

  void ignore_value();
  void ignore_integer();
  void ignore_decimal();
  void ignore_exponent();

  std::string_view text_;
  std::size_t index_ = 0;
};

// Reads the whole text with `read`, then requires that only white space is left.
std::optional<JsonError> parse(std::string_view text, const std::function<void(Reader&)>& read);

}  // namespace json
}  // namespace nebu::config
