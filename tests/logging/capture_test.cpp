// The capture layer: how an event's fields become the entry's message, the
// short target, and the line form of an entry.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <regex>

#include "helpers.hpp"
#include "logging/capture.hpp"
#include "logging/log.hpp"
#include "logging/log_buffer.hpp"

namespace nebu::logging {
namespace {

using test::FacadeTest;

// Adds the message first and then the fields in list order, since the result depends on that
// order: a later field named message throws away what was collected before it.
std::string visit(std::string_view message, std::initializer_list<Field> fields) {
  MessageVisitor v;
  v.add_message(message);
  for (const auto& f : fields) v.add_field(f.name, f.value);
  return v.text();
}

TEST(MessageVisitor, FieldForms) {
  // Starts with a zero byte, so the row using it shows that each byte gives two lower-case hex
  // digits and leading zeros stay: 00 7f ff becomes 007fff.
  const std::uint8_t raw[] = {0x00, 0x7f, 0xff};
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {visit("M", {field("reason", "R"), field("port", 5037)}), "M reason=\"R\" port=5037"},
      {visit("session stopped", {}), "session stopped"},
      // A formatted message prints as its text, unquoted, even with quotes in it.
      {visit("said \"hi\"\n", {}), "said \"hi\"\n"},
      // A text field first: no leading blank.
      {visit("", {field("reason", "user")}), "reason=\"user\""},
      {visit("", {field("a", 1), field("b", 2)}), "a=1 b=2"},
      // A later message field replaces everything collected before it.
      {visit("first", {field("a", 1), field("message", "second"), field("b", true)}), "\"second\" b=true"},
      {visit("first", {field("a", 1), debug("message", "second")}), "second"},
      {visit("m", {field("text", std::string("q\"b\\s\nn\rr\tt") + '\0' + "z\x01\x1f\x7f")}),
       "m text=\"q\\\"b\\\\s\\nn\\rr\\tt\\0z\\u{1}\\u{1f}\\u{7f}\""},
      {visit("m", {field("text", "caf\xC3\xA9 \xC2\x85")}), "m text=\"caf\xC3\xA9 \\u{85}\""},
      {visit("m", {display("addr", "127.0.0.1:5037"), display("error", "connection refused")}),
       "m addr=127.0.0.1:5037 error=connection refused"},
      {visit("m", {debug("after", "1.5s"), debug("n", "Some(3)"), debug("kind", "Data")}),
       "m after=1.5s n=Some(3) kind=Data"},
      {visit("m", {field("ok", false), field("neg", -7), field("big", std::numeric_limits<std::uint64_t>::max())}),
       "m ok=false neg=-7 big=18446744073709551615"},
      {visit("m", {field("x", 1.5), field("y", 2.0)}), "m x=1.5 y=2.0"},
      {visit("m", {bytes("b", raw)}), "m b=007fff"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A target without a separator comes back whole, and one that ends in "::" gives an empty string,
// because nothing follows its last separator.
TEST(ShortTarget, AfterTheLastSeparator) {
  EXPECT_EQ(short_target("nebu_bridge_core::mux"), "mux");
  EXPECT_EQ(short_target("nebu_bridge_customer_core::session::adb"), "adb");
  EXPECT_EQ(short_target("log"), "log");
  EXPECT_EQ(short_target("a::"), "");
}

TEST(LogEntry, LineFormPadsTheLevelToFive) {
  struct Case {
    LogLevel level;
    const char* line;
  };
  const Case cases[] = {
      {LogLevel::Error, "09:05:03.007 ERROR mux: m"},
      {LogLevel::Warn, "09:05:03.007 WARN  mux: m"},
      {LogLevel::Info, "09:05:03.007 INFO  mux: m"},
      {LogLevel::Debug, "09:05:03.007 DEBUG mux: m"},
      {LogLevel::Trace, "09:05:03.007 TRACE mux: m"},
  };
  for (const auto& c : cases) {
    // WARN and INFO have four letters, so one blank more follows them and the target starts in the
    // same column on every line. The trailing 1 does not appear in the line form.
    LogEntry e{"09:05:03.007", c.level, "mux", "m", 1};
    EXPECT_EQ(e.format_line(), c.line);
  }
}

TEST_F(FacadeTest, CapturedEventBecomesOneEntry) {
  auto buffer = LogBuffer::create(100);
  // The default filter stops at Info, so the Debug event below needs this wider one to arrive.
  set_filter(*Filter::parse("trace"));
  set_subscriber(std::make_shared<CaptureLayer>(buffer));

  NEBU_LOG_INFO("nebu_bridge_customer_core::session", "session stopped");
  NEBU_LOG_WARN("nebu_bridge_core::mux", "stream queue full; closing the stream", field("stream", 7),
                display("peer", "127.0.0.1:5037"));
  // 0xFF can never occur in UTF-8, and the empty message makes the field the start of the text.
  NEBU_LOG_DEBUG("plain", "", field("path", "bad \xFF byte"));

  auto entries = buffer->since(0);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].level, LogLevel::Info);
  EXPECT_EQ(entries[0].target, "session");
  EXPECT_EQ(entries[0].message, "session stopped");
  // The time comes from the clock, so only its shape can be checked.
  EXPECT_TRUE(std::regex_match(entries[0].format_line(),
                               std::regex(R"([0-2]\d:[0-5]\d:[0-6]\d\.\d{3} INFO  session: session stopped)")))
      << entries[0].format_line();

  EXPECT_EQ(entries[1].level, LogLevel::Warn);
  EXPECT_EQ(entries[1].target, "mux");
  EXPECT_EQ(entries[1].message, "stream queue full; closing the stream stream=7 peer=127.0.0.1:5037");

  // The store holds UTF-8 only.
  EXPECT_EQ(entries[2].target, "plain");
  // The one bad byte became the three bytes of U+FFFD, the replacement character, and the text
  // around it is kept.
  EXPECT_EQ(entries[2].message, "path=\"bad \xEF\xBF\xBD byte\"");
}

}  // namespace
}  // namespace nebu::logging
