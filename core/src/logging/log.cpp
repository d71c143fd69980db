#include "logging/log.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace nebu::logging {

namespace {

std::mutex g_mutex;
std::shared_ptr<Subscriber> g_subscriber;
std::shared_ptr<const Filter> g_filter = std::make_shared<const Filter>(Filter::default_filter());
std::atomic<int> g_max_level{static_cast<int>(LogLevel::Info)};
std::atomic<bool> g_has_subscriber{false};

std::optional<int> parse_level(std::string_view s) {
  std::string l(s);
  std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
  if (l == "off") return -1;
  if (l == "error") return 0;
  if (l == "warn") return 1;
  if (l == "info") return 2;
  if (l == "debug") return 3;
  if (l == "trace") return 4;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (unsigned char c : t) {
    if (!(std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.')) return false;
  }
  return true;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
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
  for (unsigned char c : text) {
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
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(const Bytes& b) const {
      std::string s;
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
    pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    // Trim blanks around a directive.
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      auto lvl = parse_level(part);
      if (!lvl) return std::nullopt;
      f.directives_.push_back({"", *lvl});
    } else {
      auto target = part.substr(0, eq);
      auto lvl = parse_level(part.substr(eq + 1));
      if (!lvl || !valid_target(target)) return std::nullopt;
      f.directives_.push_back({std::string(target), *lvl});
    }
  }
  return f;
}

Filter Filter::default_filter() { return *parse("info,nebu_bridge_core=info"); }

Filter Filter::from_env() {
  const char* v = std::getenv("NEBU_BRIDGE_LOG");
  if (v == nullptr) return default_filter();
  std::string_view s(v);
  if (!valid_utf8(s)) return default_filter();
  auto f = parse(s);
  return f ? *f : default_filter();
}

bool Filter::enabled(LogLevel level, std::string_view target) const {
  int best_len = -1;
  int best_level = -1;
  for (const auto& d : directives_) {
    if (d.target.empty()) {
      if (best_len < 0) {
        best_len = 0;
        best_level = d.level;
      }
      continue;
    }
    bool matches = target == d.target ||
                   (target.size() > d.target.size() + 1 && target.substr(0, d.target.size()) == d.target &&
                    target.substr(d.target.size(), 2) == "::");
    if (matches && static_cast<int>(d.target.size()) >= best_len) {
      best_len = static_cast<int>(d.target.size());
      best_level = d.level;
    }
  }
  return static_cast<int>(level) <= best_level;
}

int Filter::max_level() const {
  int m = -1;
  for (const auto& d : directives_) m = std::max(m, d.level);
  return m;
}

void set_subscriber(std::shared_ptr<Subscriber> s) {
  std::lock_guard lk(g_mutex);
  g_subscriber = std::move(s);
  g_has_subscriber.store(g_subscriber != nullptr, std::memory_order_release);
}

std::shared_ptr<Subscriber> subscriber() {
  std::lock_guard lk(g_mutex);
  return g_subscriber;
}

void set_filter(Filter f) {
  auto p = std::make_shared<const Filter>(std::move(f));
  std::lock_guard lk(g_mutex);
  g_max_level.store(p->max_level(), std::memory_order_release);
  g_filter = std::move(p);
}

bool enabled(LogLevel level, std::string_view target) {
  if (!g_has_subscriber.load(std::memory_order_acquire)) return false;
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_acquire)) return false;
  std::shared_ptr<const Filter> f;
  {
    std::lock_guard lk(g_mutex);
    f = g_filter;
  }
  return f->enabled(level, target);
}

void emit(LogLevel level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto s = subscriber();
  if (!s) return;
  Event e{level, target, message, std::span<const Field>(fields.begin(), fields.size())};
  s->on_event(e);
}

}  // namespace nebu::logging
