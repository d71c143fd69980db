#pragma once
// The logging facade that every module uses.
//
// An event has a level, a target (a module path such as
// "nebu_bridge_core::mux"), a message and named fields. A field is a plain
// value (a number, a boolean, or a text that is printed in double quotes), or
// a value in display or debug form (printed as its text, without quotes).
//
//   NEBU_LOG_WARN(kTarget, "stream queue full; closing the stream", logging::field("stream", id));
//
// The level filter is checked before any field is built: an event above the
// most verbose level that any directive lets through costs one relaxed atomic
// load. Events go to the one installed subscriber; before one is installed
// they are dropped.
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace nebu::logging {

// One byte; ERROR is 0 up to TRACE as 4.
enum class LogLevel : std::uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(LogLevel l);

// A value printed exactly as its text (display form and debug form).
struct Raw {
  std::string text;
};
// A byte string, printed as hexadecimal.
struct Bytes {
  std::vector<std::uint8_t> data;
};

using FieldValue = std::variant<std::string, Raw, std::int64_t, std::uint64_t, bool, double, Bytes>;

struct Field {
  std::string name;
  FieldValue value;
};

// A plain value: texts print quoted, numbers and booleans as written.
inline Field field(std::string name, std::string_view text) { return {std::move(name), std::string(text)}; }
inline Field field(std::string name, const char* text) { return {std::move(name), std::string(text)}; }
inline Field field(std::string name, const std::string& text) { return {std::move(name), text}; }
inline Field field(std::string name, bool v) { return {std::move(name), v}; }
template <class N>
  requires(std::is_integral_v<N> && !std::is_same_v<N, bool>)
Field field(std::string name, N v) {
  if constexpr (std::is_signed_v<N>)
    return {std::move(name), static_cast<std::int64_t>(v)};
  else
    return {std::move(name), static_cast<std::uint64_t>(v)};
}
inline Field field(std::string name, double v) { return {std::move(name), v}; }

// Display form: the value's text, unquoted (addresses, error messages, reasons).
template <class T>
Field display(std::string name, const T& v) {
  return {std::move(name), Raw{fmt::format("{}", v)}};
}
// Debug form given as its text (durations such as 15s, Some(3), frame kinds).
inline Field debug(std::string name, std::string text) { return {std::move(name), Raw{std::move(text)}}; }
inline Field bytes(std::string name, std::span<const std::uint8_t> b) {
  return {std::move(name), Bytes{std::vector<std::uint8_t>(b.begin(), b.end())}};
}

// The debug form of a field value: texts quoted and escaped, byte strings as
// hexadecimal, numbers and booleans as written, display and debug forms as
// their text.
std::string debug_form(const FieldValue& v);
// A text in double quotes with quotes, backslashes and control characters
// (C0, DEL and C1) escaped: \" \\ \n \r \t \0, others as \u{hex}.
std::string quote(std::string_view text);

struct Event {
  LogLevel level;
  std::string_view target;
  std::string_view message;  // the formatted message, printed as its text
  std::span<const Field> fields;
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual void on_event(const Event& e) = 0;
};

// Level filter made of directives "LEVEL" or "TARGET=LEVEL", comma separated.
// A target directive matches its target and the targets below it at a "::"
// boundary ("a" matches "a" and "a::b", not "ab"); the longest matching target
// wins, then the bare level; without either, the event is off. Of two
// directives for the same target the later one counts.
class Filter {
 public:
  // Levels: off, error, warn, info, debug, trace (any letter case). Blanks
  // around a directive and empty directives are skipped. nullopt when a
  // directive is invalid or there is none at all.
  static std::optional<Filter> parse(std::string_view directives);
  // "info,nebu_bridge_core=info".
  static Filter default_filter();
  // NEBU_BRIDGE_LOG when it is set, valid UTF-8 and every directive is valid;
  // otherwise the default, silently.
  static Filter from_env();
  // The same rule for a given value (nullptr: not set).
  static Filter from_env_value(const char* value);

  bool enabled(LogLevel level, std::string_view target) const;
  // The most verbose level any directive lets through (-1 when all off).
  int max_level() const;

 private:
  struct Directive {
    std::string target;  // empty for the bare level
    int level;           // -1 off, else LogLevel value
  };
  std::vector<Directive> directives_;
};

// The name of the log-filter environment variable.
inline constexpr const char* kFilterEnvVar = "NEBU_BRIDGE_LOG";

void set_subscriber(std::shared_ptr<Subscriber> s);
// Installs `s` together with the filter `f` unless a subscriber is installed
// already; then both stay as they are and false is returned.
bool set_default_subscriber(std::shared_ptr<Subscriber> s, Filter f);
std::shared_ptr<Subscriber> subscriber();
void set_filter(Filter f);
// The installed filter's most verbose level (-1 when all off).
int filter_max_level();

namespace detail {
// The most verbose level that can reach a subscriber: the filter's maximum,
// or -1 while no subscriber is installed.
extern std::atomic<int> g_max_level;
bool enabled_slow(LogLevel level, std::string_view target);
}  // namespace detail

inline bool enabled(LogLevel level, std::string_view target) {
  if (static_cast<int>(level) > detail::g_max_level.load(std::memory_order_relaxed)) return false;
  return detail::enabled_slow(level, target);
}
void emit(LogLevel level, std::string_view target, std::string_view message, std::initializer_list<Field> fields);

}  // namespace nebu::logging

#define NEBU_LOG(level, target, message, ...)                                        \
  do {                                                                               \
    if (::nebu::logging::enabled((level), (target)))                                 \
      ::nebu::logging::emit((level), (target), (message), {__VA_ARGS__});            \
  } while (0)

#define NEBU_LOG_ERROR(target, message, ...) NEBU_LOG(::nebu::logging::LogLevel::Error, target, message, __VA_ARGS__)
#define NEBU_LOG_WARN(target, message, ...) NEBU_LOG(::nebu::logging::LogLevel::Warn, target, message, __VA_ARGS__)
#define NEBU_LOG_INFO(target, message, ...) NEBU_LOG(::nebu::logging::LogLevel::Info, target, message, __VA_ARGS__)
#define NEBU_LOG_DEBUG(target, message, ...) NEBU_LOG(::nebu::logging::LogLevel::Debug, target, message, __VA_ARGS__)
#define NEBU_LOG_TRACE(target, message, ...) NEBU_LOG(::nebu::logging::LogLevel::Trace, target, message, __VA_ARGS__)
