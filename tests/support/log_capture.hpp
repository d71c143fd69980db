/*
 * Copies log events into a list that tests query afterwards. install() sets the filter, then
 * registers a new capture as subscriber; on_event() fills the list, and readers get copies made
 * under the same mutex. uninstall() removes the subscriber and restores the default filter.
 */
#pragma once
// Records every log event while it lives (all levels, all targets), for tests
// that check which events a component emitted.
#include <mutex>
#include <string>
#include <vector>

#include "logging/log.hpp"

namespace nebu::testing {

struct CapturedEvent {
  logging::LogLevel level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // name, debug form

  // The debug form of the named field, or "" when absent.
  std::string get(const std::string& name) const {
    // The first field of that name wins; has() tells an empty value from an absent field.
    for (auto& [n, v] : fields)
      if (n == name) return v;
    return "";
  }
  bool has(const std::string& name) const {
    for (auto& f : fields)
      if (f.first == name) return true;
    return false;
  }
};

class LogCapture : public logging::Subscriber {
 public:
  static std::shared_ptr<LogCapture> install(std::string_view filter = "trace") {
    auto c = std::make_shared<LogCapture>();
    // A filter that does not parse gives the default one, with no error.
    logging::set_filter(logging::Filter::parse(filter).value_or(logging::Filter::default_filter()));
    logging::set_subscriber(c);
    return c;
  }
  static void uninstall() {
    logging::set_subscriber(nullptr);
    logging::set_filter(logging::Filter::default_filter());
  }

  void on_event(const logging::Event& e) override {
    CapturedEvent c{e.level, std::string(e.target), std::string(e.message), {}};
    // Formatted before locking, so the mutex covers only the append.
    for (auto& f : e.fields) c.fields.emplace_back(f.name, logging::debug_form(f.value));
    std::lock_guard lk(m_);
    events_.push_back(std::move(c));
  }

  std::vector<CapturedEvent> events() const {
    std::lock_guard lk(m_);
    return events_;
  }
  std::vector<CapturedEvent> with_message(const std::string& msg) const {
    std::vector<CapturedEvent> out;
    // Loops over a snapshot, so logging can continue meanwhile; the text must match exactly.
    for (auto& e : events())
      if (e.message == msg) out.push_back(e);
    return out;
  }
  std::size_t count(const std::string& msg) const { return with_message(msg).size(); }
  void clear() {
    std::lock_guard lk(m_);
    events_.clear();
  }

 private:
  // Mutable so that const readers can lock it.
  mutable std::mutex m_;
  std::vector<CapturedEvent> events_;
};

}  // namespace nebu::testing
