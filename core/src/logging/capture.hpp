#pragma once
// The capture layer: turns every event that passed the level filter into one
// LogEntry of the log store.
#include <memory>
#include <string>
#include <string_view>

#include "logging/log.hpp"
#include "logging/log_buffer.hpp"

namespace nebu::logging {

// Collects an event's fields into one text:
//   "session stopped reason=\"user\" port=5037"
class MessageVisitor {
 public:
  // The event's formatted message: replaces the text, printed as it is.
  void add_message(std::string_view text);
  // A field named "message" replaces the text with the value's debug form;
  // any other field appends "name=value" (debug form), after a blank unless
  // the text is still empty.
  void add_field(std::string_view name, const FieldValue& value);

  const std::string& text() const { return text_; }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// The part of a target after its last "::" ("nebu_bridge_core::mux" gives
// "mux"); a target without "::" is kept whole.
std::string_view short_target(std::string_view target);

class CaptureLayer : public Subscriber {
 public:
  explicit CaptureLayer(std::shared_ptr<LogBuffer> buffer) : buffer_(std::move(buffer)) {}

  // Builds the message (the formatted message first, then the fields in
  // order), the short target and the level, and pushes the entry.
  void handle_event(const Event& e);
  void on_event(const Event& e) override { handle_event(e); }

  const std::shared_ptr<LogBuffer>& buffer() const { return buffer_; }

 private:
  std::shared_ptr<LogBuffer> buffer_;
};

}  // namespace nebu::logging
