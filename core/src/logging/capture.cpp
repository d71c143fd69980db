/*
 * Flattens each log event into one text and pushes it, with its level and shortened target, into
 * the shared buffer. Every event gets a fresh visitor, so no text carries over.
 */
#include "logging/capture.hpp"

#include "logging/utf8.hpp"

namespace nebu::logging {

void MessageVisitor::add_message(std::string_view text) { text_.assign(text); }

void MessageVisitor::add_field(std::string_view name, const FieldValue& value) {
  if (name == "message") {
    // Fields added earlier are dropped here, and a string value appears in quotes, unlike the text
    // given to `add_message`.
    text_ = debug_form(value);
    return;
  }
  if (!text_.empty()) text_ += ' ';
  text_.append(name);
  text_ += '=';
  text_ += debug_form(value);
}

std::string_view short_target(std::string_view target) {
  auto pos = target.rfind("::");
  return pos == std::string_view::npos ? target : target.substr(pos + 2);
}

void CaptureLayer::handle_event(const Event& e) {
  MessageVisitor v;
  v.add_message(e.message);
  for (const auto& f : e.fields) v.add_field(f.name, f.value);
  auto text = v.take();
  // The log file is UTF-8 text; a value from outside may not be.
  if (!is_valid_utf8(text)) text = utf8_lossy(text);
  auto target = short_target(e.target);
  if (is_valid_utf8(target)) {
    buffer_->push(e.level, target, std::move(text));
  } else {
    buffer_->push(e.level, utf8_lossy(target), std::move(text));
  }
}

}  // namespace nebu::logging
