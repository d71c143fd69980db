/*
 * Keeps the process-wide subscriber and level filter, and decides which events reach the
 * subscriber. Every change to either happens under one mutex and republishes the most verbose
 * level to an atomic, which the inline check in the header reads first. Events that pass it go
 * through the slow check, which matches the target against the directives, and then through
 * `emit`, which calls the subscriber on the logging thread. `emit` does not look at the level
 * itself, so callers must check first, as the macros do.
 */
#include "logging/log.hpp"

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "logging/utf8.hpp"

namespace nebu::logging {

namespace detail {
// Constant initialisation sets -1 before any dynamic initialiser runs. Since Error is 0, every
// level is above it and events are dropped until a subscriber is installed.
constinit std::atomic<int> g_max_level{-1};
}  // namespace detail

namespace {

// The installed subscriber and filter. Built on first use so that an event
// from another file's static initialisation finds them ready, and never
// destroyed, so that a thread still logging at exit finds them too.
struct State {
  std::mutex mutex;
  std::shared_ptr<Subscriber> subscriber;
  std::shared_ptr<const Filter> filter = std::make_shared<const Filter>(Filter::default_filter());
};

State& state() {
  static State* s = new State;
  return *s;
}

// Called with the state's mutex held.
void update_max_level(const State& s) {
  // Relaxed order is enough because this value is only a quick pre-check; the slow path reads the
  // subscriber and filter again under the mutex.
  detail::g_max_level.store(s.subscriber ? s.filter->max_level() : -1, std::memory_order_relaxed);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `a` is lowered, so `b` must already be lower case, as the names in `kLevels` are.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != b[i]) return false;
  return true;
}

std::optional<int> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, int> kLevels[] = {
      {"off", -1}, {"error", 0}, {"warn", 1}, {"info", 2}, {"debug", 3}, {"trace", 4}};
  for (auto& [name, value] : kLevels)
    if (equals_ignore_case(s, name)) return value;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Numbers print as written: integers bare, floats with a fractional part
// ("1.0", "1.5"), "inf", "-inf" and "NaN".
std::string float_form(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  auto s = fmt::format("{}", d);
  // fmt prints 1.0 as "1", which would look like an integer, so ".0" is added; "1e+20" already has
  // an exponent and stays as it is.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string_view level_name(LogLevel l) {
  switch (l) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
  }
  return "TRACE";
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Works on bytes: those of multi-byte characters fall through to the default case and are
    // copied unchanged, except for the C1 pair. Ill-formed UTF-8 therefore passes through too.
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
          // C1 control characters U+0080..U+009F.
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
          ++i;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string debug_form(const FieldValue& v) {
  struct V {
    std::string operator()(const std::string& s) const { return quote(s); }
    std::string operator()(const Raw& r) const { return r.text; }
    std::string operator()(std::int64_t n) const { return std::to_string(n); }
    std::string operator()(std::uint64_t n) const { return std::to_string(n); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(double d) const { return float_form(d); }
    std::string operator()(const Bytes& b) const {
      std::string s;
      s.reserve(b.data.size() * 2);
      for (auto c : b.data) s += fmt::format("{:02x}", c);
      return s;
    }
  };
  return std::visit(V{}, v);
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto comma = text.find(',', pos);
    auto part = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    // After the last part, `pos` goes one past the size to end the loop. With "info," it equals
    // the size after the comma, so one more, empty part is read and skipped.
    pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    part = trim_blanks(part);
    if (part.empty()) continue;
    Directive d;
    // Splits at the first "="; in "a=b=info" the level text is "b=info", which is refused and
    // makes the whole filter invalid.
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      auto lvl = parse_level(part);
      if (!lvl) return std::nullopt;
      // An empty target marks the bare level. "=info" cannot produce one, because `valid_target`
      // refuses an empty name.
      d = {"", *lvl};
    } else {
      auto target = trim_blanks(part.substr(0, eq));
      auto lvl = parse_level(trim_blanks(part.substr(eq + 1)));
      if (!lvl || !valid_target(target)) return std::nullopt;
      d = {std::string(target), *lvl};
    }
    // A later directive for the same target replaces the earlier one.
    bool replaced = false;
    for (auto& old : f.directives_) {
      if (old.target == d.target) {
        old.level = d.level;
        replaced = true;
      }
    }
    if (!replaced) f.directives_.push_back(std::move(d));
  }
  if (f.directives_.empty()) return std::nullopt;
  return f;
}

// Dereferencing needs this literal to parse; an edit that makes it invalid would leave nothing to
// dereference.
Filter Filter::default_filter() { return *parse("info,nebu_bridge_core=info"); }

Filter Filter::from_env_value(const char* value) {
  if (value == nullptr) return default_filter();
  std::string_view s(value);
  if (!is_valid_utf8(s)) return default_filter();
  auto f = parse(s);
  return f ? std::move(*f) : default_filter();
}

Filter Filter::from_env() { return from_env_value(std::getenv(kFilterEnvVar)); }

// The order of the directives does not matter. With "warn,a=debug,a::b=off", the target "a::b::c"
// first takes warn, then debug, then off, so nothing passes; "a::bc" stops at debug because "c" is
// no "::" boundary.
bool Filter::enabled(LogLevel level, std::string_view target) const {
  std::size_t best_len = 0;
  bool found = false;
  int best_level = -1;
  for (const auto& d : directives_) {
    if (d.target.empty()) {
      // The bare level is only a fallback and must not override a target already matched. It
      // leaves `best_len` at 0, so any later match replaces it.
      if (!found) {
        found = true;
        best_level = d.level;
      }
      continue;
    }
    bool matches = target.starts_with(d.target) &&
                   (target.size() == d.target.size() || target.substr(d.target.size()).starts_with("::"));
    if (matches && (!found || d.target.size() >= best_len)) {
      found = true;
      best_len = d.target.size();
      best_level = d.level;
    }
  }
  return static_cast<int>(level) <= best_level;
}

// An upper bound over all targets, so the quick check never rejects an event that some directive
// would let through.
int Filter::max_level() const {
  int m = -1;
  for (const auto& d : directives_) m = std::max(m, d.level);
  return m;
}

// Passing null uninstalls the subscriber and drops the published level to -1.
void set_subscriber(std::shared_ptr<Subscriber> s) {
  auto& st = state();
  std::shared_ptr<Subscriber> old;
  {
    std::lock_guard lk(st.mutex);
    old = std::move(st.subscriber);
    st.subscriber = std::move(s);
    update_max_level(st);
  }
  // `old` is released here, outside the lock: its destructor may log.
}

// The test and the installation share one lock, so of two racing callers only one succeeds. The
// filter goes in before the level is published, which is computed from it.
bool set_default_subscriber(std::shared_ptr<Subscriber> s, Filter f) {
  auto p = std::make_shared<const Filter>(std::move(f));
  auto& st = state();
  std::lock_guard lk(st.mutex);
  if (st.subscriber) return false;
  st.filter = std::move(p);
  st.subscriber = std::move(s);
  update_max_level(st);
  return true;
}

std::shared_ptr<Subscriber> subscriber() {
  auto& st = state();
  std::lock_guard lk(st.mutex);
  return st.subscriber;
}

// Swaps in a new immutable filter; a thread still matching against the old one keeps it alive
// through its own pointer. Without a subscriber the filter is stored, but the published level
// stays -1.
void set_filter(Filter f) {
  auto p = std::make_shared<const Filter>(std::move(f));
  auto& st = state();
  std::lock_guard lk(st.mutex);
  st.filter = std::move(p);
  update_max_level(st);
}

// Unlike the published level, this reports the filter's maximum even while no subscriber is
// installed.
int filter_max_level() {
  auto& st = state();
  std::lock_guard lk(st.mutex);
  return st.filter->max_level();
}

bool detail::enabled_slow(LogLevel level, std::string_view target) {
  auto& st = state();
  std::shared_ptr<const Filter> f;
  {
    std::lock_guard lk(st.mutex);
    if (!st.subscriber) return false;
    // Copying the pointer keeps the lock short: the directives are matched after it is released.
    f = st.filter;
  }
  return f->enabled(level, target);
}

void emit(LogLevel level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  // The subscriber may have been removed since the level check, hence the null test. This copy
  // keeps it alive during the call, which runs without the mutex, so a subscriber may log or
  // change the filter itself, and several threads may be inside it at once.
  auto s = subscriber();
  if (!s) return;
  // The event only borrows the target, message and fields; a subscriber that keeps them beyond the
  // call must copy them.
  Event e{level, target, message, std::span<const Field>(fields.begin(), fields.size())};
  s->on_event(e);
}

}  // namespace nebu::logging
