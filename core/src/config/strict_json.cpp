/*
 * Reads JSON in a single forward pass, handing each value straight to the caller's field readers
 * instead of building a document tree. parse runs the caller's function on a Reader, then requires
 * that only white space is left; read_struct matches keys or array positions to a field table and
 * lets ignore_value pass over unknown keys. The methods share one cursor, index_ into text_, and
 * typed readers skip white space before a value, not after it. Errors are thrown as Failure and
 * become a JsonError in parse, so their position depends on how far the cursor has moved.
 */
#include "config/strict_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>
#include <utility>

#include "config/token.hpp"
#include "config/utf8.hpp"

namespace nebu::config {

std::string JsonError::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace json {

namespace {

constexpr std::string_view kEofWhileParsingList = "EOF while parsing a list";
constexpr std::string_view kEofWhileParsingObject = "EOF while parsing an object";
constexpr std::string_view kEofWhileParsingString = "EOF while parsing a string";
constexpr std::string_view kEofWhileParsingValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedSomeIdent = "expected ident";
constexpr std::string_view kExpectedSomeValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidUnicodeCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeAString = "key must be a string";
// Also raised for a trailing half that comes first and for a leading half followed by an escape
// that is not a trailing half.
constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// A text value as errors quote it: in double quotes, with quote, backslash
// and control characters escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    auto d = utf8::decode_first(s);
    const std::uint32_t cp = d ? d->code_point : static_cast<unsigned char>(s[0]);
    const std::size_t len = d ? d->length : 1;
    switch (cp) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", cp);
        } else {
          out.append(s.substr(0, len));
        }
    }
    s.remove_prefix(len);
  }
  out += '"';
  return out;
}

// A floating-point value as errors show it: the shortest digits that read
// back to the same value, written out without an exponent (zeros padding a
// large value), always with a point.
std::string float_text(double v) {
  if (v != v) return "NaN";
  if (v == std::numeric_limits<double>::infinity()) return "inf";
  if (v == -std::numeric_limits<double>::infinity()) return "-inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return fmt::format("{}", v);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));  // "-1.2345e+19"
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view ex = sci.substr(e + 1);
  const bool negative = ex.front() == '-';
  // The sign is always present in this format and from_chars rejects a plus, so it is removed here
  // and applied afterwards.
  ex.remove_prefix(1);
  std::from_chars(ex.data(), ex.data() + ex.size(), exp);
  if (negative) exp = -exp;
  // The point belongs after exp + 1 digits: 1.5e-03 becomes 0.0015, 1.2345e+19 becomes 12345 with
  // fifteen zeros and .0, and 1.25e+01 becomes 12.5.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(exp) + 1);
    out += '.';
    out += digits.substr(static_cast<std::size_t>(exp) + 1);
  }
  return out;
}

// For a value of the wrong kind; invalid_value is for the right kind outside its range, such as
// 70000 for a u16.
std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected, expected);
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected, expected);
}

std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// Decimal exponent of the magnitude of a number text ("123.4e5" gives 8), to
// tell an overflow from an underflow once the conversion is out of range.
long long magnitude(std::string_view digits) {
  const auto e = digits.find_first_of("eE");
  std::string_view mantissa = digits.substr(0, e);
  long long exp = 0;
  if (e != std::string_view::npos) {
    std::string_view ex = digits.substr(e + 1);
    bool negative = !ex.empty() && ex[0] == '-';
    if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
    for (char c : ex) exp = std::min<long long>(exp * 10 + (c - '0'), 1'000'000'000);
    if (negative) exp = -exp;
  }
  const auto dot = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view{} : mantissa.substr(dot + 1);
  const auto first = whole.find_first_not_of('0');
  if (first != std::string_view::npos) return exp + static_cast<long long>(whole.size() - first);
  const auto lead = frac.find_first_not_of('0');
  // An all-zero mantissa has no magnitude; the smallest value makes the caller treat it as an
  // underflow, never as an overflow.
  if (lead == std::string_view::npos) return std::numeric_limits<long long>::min();
  // Zeros right after the point lower the result: 0.00123 gives -2.
  return exp - static_cast<long long>(lead);
}

}  // namespace

// The exception that carries a parse error up to read_struct or parse. While positioned is false,
// line and column mean nothing yet; fix_position fills them from the cursor once.
struct Reader::Failure {
  std::string message;
  bool positioned = false;
  std::size_t line = 0;
  std::size_t column = 0;
};

// A parsed number of which only the member that kind selects is meaningful. I64 holds negative
// integers only, since non-negative ones are U64.
struct Reader::Number {
  enum class Kind { U64, I64, F64 } kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  std::string unexpected() const {
    switch (kind) {
      case Kind::U64: return fmt::format("integer `{}`", u);
      case Kind::I64: return fmt::format("integer `{}`", i);
      case Kind::F64: break;
    }
    return fmt::format("floating point `{}`", float_text(f));
  }
};

// ---- the cursor -------------------------------------------------------------

std::optional<Reader::Byte> Reader::peek() const {
  if (index_ < text_.size()) return static_cast<Byte>(text_[index_]);
  return std::nullopt;
}

std::optional<Reader::Byte> Reader::next_char() {
  auto c = peek();
  if (c) ++index_;
  return c;
}

// Stops on the next significant byte without consuming it, so callers must still eat it. An empty
// result means the end of the text.
std::optional<Reader::Byte> Reader::parse_whitespace() {
  while (auto c = peek()) {
    if (*c == ' ' || *c == '\n' || *c == '\t' || *c == '\r') {
      ++index_;
    } else {
      return c;
    }
  }
  return std::nullopt;
}

// Places the error right after the last consumed byte; the column counts bytes, not characters.
Reader::Failure Reader::error(std::string_view message) const {
  Failure f{std::string(message)};
  fix_position(f);
  return f;
}

// Also counts the byte under the cursor, since it is the one at fault but not yet consumed. In
// {"a" 1} the missing colon is noticed at the 1, index 5, and reported at column 6. At the end of
// the text there is no such byte, and min keeps the count inside the text.
Reader::Failure Reader::peek_error(std::string_view message) const {
  Failure f{std::string(message)};
  const std::size_t end = std::min(index_ + 1, text_.size());
  f.positioned = true;
  f.line = 1;
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++f.line;
      f.column = 0;
    } else {
      ++f.column;
    }
  }
  return f;
}

// Has no effect on a failure that already has a position, so outer handlers can call it without
// moving the error away from its cause.
void Reader::fix_position(Failure& f) const {
  if (f.positioned) return;
  f.positioned = true;
  f.line = 1;
  f.column = 0;
  for (std::size_t i = 0; i < index_; ++i) {
    if (text_[i] == '\n') {
      ++f.line;
      f.column = 0;
    } else {
      ++f.column;
    }
  }
}

// The error for a value of the wrong kind: the value is read first, so that
// the error names it and stands right after it.
Reader::Failure Reader::peek_invalid_type(std::string_view expected) {
  // The failure is returned, not thrown, so the caller must throw it. A malformed value throws its
  // own error from inside: nulx in a string field gives "expected ident", not the type error.
  Failure f;
  const Byte c = peek().value_or(0);
  switch (c) {
    case 'n':
      eat();
      parse_ident("ull");
      f.message = invalid_type("null", expected);
      break;
    case 't':
      eat();
      parse_ident("rue");
      f.message = invalid_type("boolean `true`", expected);
      break;
    case 'f':
      eat();
      parse_ident("alse");
      f.message = invalid_type("boolean `false`", expected);
      break;
    case '-':
      eat();
      f.message = invalid_type(parse_integer(false).unexpected(), expected);
      break;
    case '"':
      eat();
      // Both files hold the customer token, and a value in the wrong place
      // may well be it: the warning that start-up logs and the support report
      // shows gives a string only in its masked form.
      f.message = invalid_type("string " + quoted(mask_token(parse_str())), expected);
      break;
    case '[':
      f.message = invalid_type("sequence", expected);
      break;
    case '{':
      f.message = invalid_type("map", expected);
      break;
    default:
      if (!is_digit(c)) return peek_error(kExpectedSomeValue);
      f.message = invalid_type(parse_integer(true).unexpected(), expected);
  }
  fix_position(f);
  return f;
}

// ---- scalars ----------------------------------------------------------------

void Reader::parse_ident(std::string_view rest) {
  // The caller has consumed the first letter. What follows the word is not looked at here: in
  // truex the x is rejected by the step that next expects a comma, a bracket or the end.
  for (char expected : rest) {
    auto c = next_char();
    if (!c) throw error(kEofWhileParsingValue);
    if (*c != static_cast<Byte>(expected)) throw error(kExpectedSomeIdent);
  }
}

// A number whose sign, if any, has been read.
Reader::Number Reader::parse_integer(bool positive) {
  const std::size_t start = index_;
  auto c = next_char();
  if (!c) throw error(kEofWhileParsingValue);
  if (*c == '0') {
    // A leading zero must stand alone: 0 and 0.5 pass, 01 does not.
    if (auto p = peek(); p && is_digit(*p)) throw peek_error(kInvalidNumber);
  } else if (*c >= '1' && *c <= '9') {
    while (auto p = peek()) {
      if (!is_digit(*p)) break;
      eat();
    }
  } else {
    throw error(kInvalidNumber);
  }
  bool is_float = false;
  if (peek() == Byte('.')) {
    eat();
    bool any = false;
    while (auto p = peek()) {
      if (!is_digit(*p)) break;
      eat();
      any = true;
    }
    // At least one digit must follow the point, so "1." fails; the message depends on whether any
    // text remains.
    if (!any) throw peek_error(peek() ? kInvalidNumber : kEofWhileParsingValue);
    is_float = true;
  }
  if (auto p = peek(); p == Byte('e') || p == Byte('E')) {
    eat();
    if (auto s = peek(); s == Byte('+') || s == Byte('-')) eat();
    auto d = next_char();
    if (!d) throw error(kEofWhileParsingValue);
    if (!is_digit(*d)) throw error(kInvalidNumber);
    while (auto q = peek()) {
      if (!is_digit(*q)) break;
      eat();
    }
    is_float = true;
  }
  const std::string_view digits = text_.substr(start, index_ - start);
  Number n;
  if (!is_float) {
    std::uint64_t v = 0;
    // An integer beyond 64 bits leaves ec set and falls through to floating point:
    // 18446744073709551616 is then shown as 18446744073709552000.0.
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec == std::errc()) {
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (positive) {
        n.kind = Number::Kind::U64;
        n.u = v;
        return n;
      }
      // "-0" and negatives beyond the 64-bit range read as floating point.
      if (v != 0 && v <= kMinMagnitude) {
        n.kind = Number::Kind::I64;
        // The magnitude 2^63 has no positive std::int64_t to negate, so that one value is set
        // directly.
        n.i = v == kMinMagnitude ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
        return n;
      }
    }
  }
  double f = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), f);
  // from_chars reports too large and too small the same way. magnitude separates them: 1e400 gives
  // 401 and is an error, 1e-400 gives -399 and becomes 0.
  if (ec == std::errc::result_out_of_range) {
    if (magnitude(digits) > 0) throw error(kNumberOutOfRange);
    f = 0;
  }
  n.kind = Number::Kind::F64;
  // -0 arrives here and keeps its sign, so errors show it as -0.0.
  n.f = positive ? f : -f;
  return n;
}

// A string whose opening quote has been read.
std::string Reader::parse_str() {
  std::string out;
  for (;;) {
    if (index_ == text_.size()) throw error(kEofWhileParsingString);
    const auto c = static_cast<Byte>(text_[index_]);
    if (c == '"') {
      ++index_;
      break;
    }
    ++index_;
    if (c == '\\') {
      parse_escape(out);
    } else if (c < 0x20) {
      throw error(kControlCharacter);
    } else {
      out += static_cast<char>(c);
    }
  }
  // Checked once over the whole result, so the error stands after the closing quote even when the
  // bad byte comes earlier.
  if (!utf8::is_valid(out)) throw error(kInvalidUnicodeCodePoint);
  return out;
}

void Reader::parse_escape(std::string& out) {
  auto c = next_char();
  if (!c) throw error(kEofWhileParsingString);
  switch (*c) {
    case '"': out += '"'; break;
    case '\\': out += '\\'; break;
    case '/': out += '/'; break;
    case 'b': out += '\b'; break;
    case 'f': out += '\f'; break;
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 't': out += '\t'; break;
    case 'u': parse_unicode_escape(out); break;
    default: throw error(kInvalidEscape);
  }
}

std::uint32_t Reader::decode_hex_escape() {
  // Moving to the end first makes the error point at the end of the text. The subtraction relies
  // on index_ never exceeding the size.
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    throw error(kEofWhileParsingString);
  }
  std::uint32_t v = 0;
  bool ok = true;
  for (std::size_t i = 0; i < 4; ++i) {
    const auto c = static_cast<Byte>(text_[index_ + i]);
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      ok = false;
    }
    v = (v << 4) | digit;
  }
  // All four bytes are consumed before a bad digit is reported, so the error stands after the
  // group whichever byte was wrong.
  index_ += 4;
  if (!ok) throw error(kInvalidEscape);
  return v;
}

void Reader::parse_unicode_escape(std::string& out) {
  const std::uint32_t n = decode_hex_escape();
  if (n >= 0xDC00 && n <= 0xDFFF) throw error(kLoneLeadingSurrogate);
  if (n < 0xD800 || n > 0xDBFF) {
    utf8::append(out, n);
    return;
  }
  // A leading surrogate: its trailing half must follow as the next escape.
  for (Byte expected : {Byte('\\'), Byte('u')}) {
    auto c = peek();
    if (!c) throw error(kEofWhileParsingString);
    eat();
    if (*c != expected) throw error(kUnexpectedEndOfHexEscape);
  }
  const std::uint32_t n2 = decode_hex_escape();
  if (n2 < 0xDC00 || n2 > 0xDFFF) throw error(kLoneLeadingSurrogate);
  utf8::append(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
}

// ---- typed values -----------------------------------------------------------

std::string Reader::deserialize_str(std::string_view expected) {
  auto c = parse_whitespace();
  if (!c) throw peek_error(kEofWhileParsingValue);
  if (*c != '"') throw peek_invalid_type(expected);
  eat();
  return parse_str();
}

std::string Reader::read_string() { return deserialize_str("a string"); }

bool Reader::read_bool() {
  auto c = parse_whitespace();
  if (!c) throw peek_error(kEofWhileParsingValue);
  if (*c == 't') {
    eat();
    parse_ident("rue");
    return true;
  }
  if (*c == 'f') {
    eat();
    parse_ident("alse");
    return false;
  }
  throw peek_invalid_type("a boolean");
}

std::uint16_t Reader::read_u16() {
  constexpr std::string_view kExpected = "u16";
  auto c = parse_whitespace();
  if (!c) throw peek_error(kEofWhileParsingValue);
  Number n;
  if (*c == '-') {
    eat();
    n = parse_integer(false);
  } else if (is_digit(*c)) {
    n = parse_integer(true);
  } else {
    throw peek_invalid_type(kExpected);
  }
  // Only a non-negative integer can pass. 70000 and -5 are the right kind but out of range, an
  // invalid value; 80.0 is a floating-point number and so an invalid type, though it is whole.
  if (n.kind == Number::Kind::U64 && n.u <= std::numeric_limits<std::uint16_t>::max()) {
    return static_cast<std::uint16_t>(n.u);
  }
  throw error(n.kind == Number::Kind::F64 ? invalid_type(n.unexpected(), kExpected)
                                          : invalid_value(n.unexpected(), kExpected));
}

void Reader::deserialize_unit() {
  auto c = parse_whitespace();
  if (!c) throw peek_error(kEofWhileParsingValue);
  if (*c != 'n') throw peek_invalid_type("unit");
  eat();
  parse_ident("ull");
}

// Returns the position in names, which callers may cast to an enum, so the table order is part of
// the contract. The match is exact, including case.
std::size_t Reader::variant_identifier(std::span<const std::string_view> names) {
  const std::string name = deserialize_str("variant identifier");
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  throw error(fmt::format("unknown variant `{}`, expected {}", name, one_of(names)));
}

// Accepts two spellings of a variant: the plain string "dark", or an object with that single key
// and null, {"dark": null}.
std::size_t Reader::read_unit_variant(std::span<const std::string_view> names) {
  auto c = parse_whitespace();
  if (!c) throw peek_error(kEofWhileParsingValue);
  if (*c == '"') return variant_identifier(names);
  if (*c != '{') throw peek_error(kExpectedSomeValue);
  eat();
  const std::size_t variant = variant_identifier(names);
  parse_object_colon();
  deserialize_unit();
  auto d = parse_whitespace();
  if (!d) throw error(kEofWhileParsingObject);
  if (*d != '}') throw error(kExpectedSomeValue);
  eat();
  return variant;
}

// ---- arrays and objects -----------------------------------------------------

bool Reader::next_element(bool& first) {
  // The caller starts first at true and keeps the variable for the whole array. On true the cursor
  // stands at a value that the caller must read before calling again; on false the closing bracket
  // is left for end_seq.
  auto c = parse_whitespace();
  if (!c) throw peek_error(kEofWhileParsingList);
  if (*c == ']') return false;
  if (*c == ',' && !first) {
    eat();
    c = parse_whitespace();
  } else if (first) {
    first = false;
  } else {
    throw peek_error(kExpectedListCommaOrEnd);
  }
  if (!c) throw peek_error(kEofWhileParsingValue);
  if (*c == ']') throw peek_error(kTrailingComma);
  return true;
}

// Besides consuming the closing bracket, it catches surplus elements: visit_struct_seq stops after
// its last field, so one more element is reported as trailing characters.
void Reader::end_seq() {
  auto c = parse_whitespace();
  if (!c) throw peek_error(kEofWhileParsingList);
  if (*c == ']') {
    eat();
    return;
  }
  if (*c == ',') {
    eat();
    auto d = parse_whitespace();
    throw peek_error(d == Byte(']') ? kTrailingComma : kTrailingCharacters);
  }
  throw peek_error(kTrailingCharacters);
}

// The object counterpart of next_element. The key comes back with its escapes decoded and its
// colon still unread; an empty result leaves the closing brace for end_map.
std::optional<std::string> Reader::next_key(bool& first) {
  auto c = parse_whitespace();
  if (!c) throw peek_error(kEofWhileParsingObject);
  if (*c == '}') return std::nullopt;
  if (*c == ',' && !first) {
    eat();
    c = parse_whitespace();
  } else if (first) {
    first = false;
  } else {
    throw peek_error(kExpectedObjectCommaOrEnd);
  }
  if (!c) throw peek_error(kEofWhileParsingValue);
  if (*c == '"') {
    eat();
    return parse_str();
  }
  throw peek_error(*c == '}' ? kTrailingComma : kKeyMustBeAString);
}

void Reader::parse_object_colon() {
  auto c = parse_whitespace();
  if (!c) throw peek_error(kEofWhileParsingObject);
  if (*c != ':') throw peek_error(kExpectedColon);
  eat();
}

void Reader::end_map() {
  auto c = parse_whitespace();
  if (!c) throw peek_error(kEofWhileParsingObject);
  if (*c == '}') {
    eat();
    return;
  }
  // After a complete visit_struct_map the closing brace is next, so these errors arise when a
  // failure stopped it earlier, and read_struct then drops them in favour of that first failure.
  throw peek_error(*c == ',' ? kTrailingComma : kTrailingCharacters);
}

std::vector<std::string> Reader::read_string_list() {
  auto c = parse_whitespace();
  if (!c) throw peek_error(kEofWhileParsingValue);
  if (*c != '[') throw peek_invalid_type("a sequence");
  eat();
  std::vector<std::string> out;
  bool first = true;
  while (next_element(first)) out.push_back(read_string());
  end_seq();
  return out;
}

// The array form of a record: elements go to the fields by position. When the array ends early,
// next_element keeps returning false, so the remaining optional fields keep their defaults and the
// first required one fails with i elements read.
void Reader::visit_struct_seq(std::string_view name, std::span<const Field> fields) {
  bool first = true;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (next_element(first)) {
      fields[i].read(*this);
    } else if (fields[i].required) {
      throw Failure{fmt::format("invalid length {}, expected struct {} with {} elements", i, name,
                                fields.size())};
    }
  }
}

void Reader::visit_struct_map(std::span<const Field> fields) {
  std::vector<bool> seen(fields.size(), false);
  bool first = true;
  while (auto key = next_key(first)) {
    auto it = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == *key; });
    // Unknown keys are skipped, even repeated ones; the duplicate check covers known fields only.
    // The value still has to be well formed.
    if (it == fields.end()) {
      parse_object_colon();
      ignore_value();
      continue;
    }
    const auto i = static_cast<std::size_t>(it - fields.begin());
    if (seen[i]) throw Failure{fmt::format("duplicate field `{}`", it->name)};
    seen[i] = true;
    parse_object_colon();
    it->read(*this);
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) throw Failure{fmt::format("missing field `{}`", fields[i].name)};
  }
}

void Reader::read_struct(std::string_view name, std::span<const Field> fields) {
  auto c = parse_whitespace();
  if (!c) throw peek_error(kEofWhileParsingValue);
  if (*c != '[' && *c != '{') throw peek_invalid_type(fmt::format("struct {}", name));
  const bool is_array = *c == '[';
  eat();
  // The closing bracket is looked for even after a failure: an error that the
  // record itself raises (missing, duplicate field, too few elements) is placed
  // where reading stopped after that.
  std::optional<Failure> failure;
  try {
    if (is_array) {
      visit_struct_seq(name, fields);
    } else {
      visit_struct_map(fields);
    }
  } catch (Failure& f) {
    // Held back so that the end of the record can still be looked for; a failure that already has
    // a position keeps it.
    failure = std::move(f);
  }
  try {
    if (is_array) {
      end_seq();
    } else {
      end_map();
    }
  } catch (Failure& f) {
    // A bracket error counts only if the fields were read without one; otherwise the first failure
    // is the one to report.
    if (!failure) failure = std::move(f);
  }
  if (failure) {
    fix_position(*failure);
    throw std::move(*failure);
  }
}

void Reader::end() {
  // Without this check, text after a complete value, as in {} x, would pass unnoticed.
  if (parse_whitespace()) throw peek_error(kTrailingCharacters);
}

// ---- skipping unknown values ------------------------------------------------

void Reader::ignore_integer() {
  // Follows the grammar of parse_integer but converts nothing, so 1e999 in an unknown field is
  // skipped while a typed number field refuses it.
  const Byte c = next_char().value_or(0);
  if (c == '0') {
    if (auto p = peek(); p && is_digit(*p)) throw peek_error(kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    while (auto p = peek()) {
      if (!is_digit(*p)) break;
      eat();
    }
  } else {
    throw error(kInvalidNumber);
  }
  if (auto p = peek(); p == Byte('.')) {
    ignore_decimal();
  } else if (p == Byte('e') || p == Byte('E')) {
    ignore_exponent();
  }
}

void Reader::ignore_decimal() {
  eat();
  bool any = false;
  while (auto p = peek()) {
    if (!is_digit(*p)) break;
    eat();
    any = true;
  }
  if (!any) throw peek_error(kInvalidNumber);
  if (auto p = peek(); p == Byte('e') || p == Byte('E')) ignore_exponent();
}

void Reader::ignore_exponent() {
  eat();
  if (auto s = peek(); s == Byte('+') || s == Byte('-')) eat();
  if (!is_digit(next_char().value_or(0))) throw error(kInvalidNumber);
  while (auto p = peek()) {
    if (!is_digit(*p)) break;
    eat();
  }
}

// Skips one well-formed value of any shape. Iterative, so that deep nesting
// in a skipped value cannot exhaust the stack.
void Reader::ignore_value() {
  // outer and enclosing replace recursion: enclosing is the bracket of the container directly
  // around the next value, empty for the top value, and outer holds those further out. In
  // {"a":[1,2]} the 1 is read with enclosing [ and outer {; after the 2, the ] brings { back from
  // outer and the } ends the method.
  std::vector<Byte> outer;  // the frames around `enclosing`
  std::optional<Byte> enclosing;
  for (;;) {
    auto c = parse_whitespace();
    if (!c) throw peek_error(kEofWhileParsingValue);
    std::optional<Byte> opened;
    switch (*c) {
      case 'n': eat(); parse_ident("ull"); break;
      case 't': eat(); parse_ident("rue"); break;
      case 'f': eat(); parse_ident("alse"); break;
      case '-': eat(); ignore_integer(); break;
      // Parsed in full and thrown away, so a bad escape or invalid UTF-8 is an error even in a
      // skipped value.
      case '"': eat(); parse_str(); break;
      case '[':
      case '{':
        if (enclosing) outer.push_back(*enclosing);
        enclosing.reset();
        eat();
        opened = *c;
        break;
      default:
        if (!is_digit(*c)) throw peek_error(kExpectedSomeValue);
        ignore_integer();
    }

    // A comma is valid only after a value, so this stays false right behind an opening bracket;
    // there a byte that does not close the container is left to be read as the first element or
    // key.
    bool accept_comma = false;
    Byte frame = 0;
    if (opened) {
      frame = *opened;
    } else if (enclosing) {
      accept_comma = true;
      frame = *enclosing;
      enclosing.reset();
    } else if (!outer.empty()) {
      accept_comma = true;
      frame = outer.back();
      outer.pop_back();
    } else {
      return;  // a single value at the top
    }

    // Close every frame that ends here; stop before the next value.
    for (;;) {
      auto d = parse_whitespace();
      if (!d) throw peek_error(frame == '[' ? kEofWhileParsingList : kEofWhileParsingObject);
      if (*d == ',' && accept_comma) {
        eat();
        break;
      }
      const bool closes = (*d == ']' && frame == '[') || (*d == '}' && frame == '{');
      if (!closes) {
        if (accept_comma) throw peek_error(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
        break;
      }
      eat();
      if (outer.empty()) return;
      frame = outer.back();
      outer.pop_back();
      // The closed container is itself a finished value of the frame around it, so a comma may
      // follow.
      accept_comma = true;
    }

    // In an object the key and colon are consumed here, which leaves only values to the top of the
    // loop. This serves the first key and those after a comma alike; a trailing comma fails
    // because a closing brace is no key.
    if (frame == '{') {
      auto d = parse_whitespace();
      if (!d) throw peek_error(kEofWhileParsingObject);
      if (*d != '"') throw peek_error(kKeyMustBeAString);
      eat();
      parse_str();
      d = parse_whitespace();
      if (!d) throw peek_error(kEofWhileParsingObject);
      if (*d != ':') throw peek_error(kExpectedColon);
      eat();
    }
    enclosing = frame;
  }
}

// ---- entry ------------------------------------------------------------------

std::optional<JsonError> parse(std::string_view text, const std::function<void(Reader&)>& read) {
  Reader reader(text);
  try {
    // Values are stored as they are read, so after an error the caller's record may be half filled
    // and must not be used.
    read(reader);
    reader.end();
  } catch (Reader::Failure& f) {
    reader.fix_position(f);
    return JsonError{std::move(f.message), f.line, f.column};
  }
  return std::nullopt;
}

}  // namespace json
}  // namespace nebu::config
