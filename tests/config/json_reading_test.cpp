// The strict reading rules of the settings and identity files, through the two
// records' parse functions: exact error texts with the line and column where
// reading stopped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/identity.hpp"
#include "config/portable.hpp"

using nebu::config::Identity;
using nebu::config::PortableConfig;
using nebu::config::Theme;

namespace {

// One row of a refusal table, used for both records. The label only names the row in failure
// output; the error is compared as a whole, so a change in wording, line or column breaks the row.
struct ErrorCase {
  const char* what;
  std::string text;
  std::string error;
};

// Gives one string either way. Text that parses when it should not yields "(parsed)", which
// matches no expected error, so the comparison fails readably and error() is not called on a
// successful result.
std::string portable_error(const std::string& text) {
  auto r = PortableConfig::parse(text);
  return r ? std::string("(parsed)") : r.error().to_string();
}

std::string identity_error(const std::string& text) {
  auto r = Identity::parse(text);
  return r ? std::string("(parsed)") : r.error().to_string();
}

TEST(PortableConfigParse, RefusesBrokenFilesWithTheReadersExactError) {
  const std::vector<ErrorCase> cases = {
      // Start and end of the text.
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"empty file", "", "EOF while parsing a value at line 1 column 0"},
      {"only white space", " \n ", "EOF while parsing a value at line 2 column 1"},
      {"no-break space is not white space", "\xC2\xA0{}", "expected value at line 1 column 1"},
      {"form feed is not white space", "{\f}", "key must be a string at line 1 column 2"},
      {"trailing text", "{} x", "trailing characters at line 1 column 4"},
      {"a second value", "{}{}", "trailing characters at line 1 column 3"},
      {"unterminated object", R"({"relay_url":"wss://a")", "EOF while parsing an object at line 1 column 22"},
      // The top-level value must be a record.
      {"string at the top", R"("x")", R"(invalid type: string "********", expected struct PortableConfig at line 1 column 3)"},
      {"number at the top", "5", "invalid type: integer `5`, expected struct PortableConfig at line 1 column 1"},
      {"null at the top", "null", "invalid type: null, expected struct PortableConfig at line 1 column 4"},
      {"bare word", "relay", "expected value at line 1 column 1"},
      // Known keys once.
      {"same key twice, equal values", R"({"relay_url":"a","relay_url":"a"})",
       "duplicate field `relay_url` at line 1 column 28"},
      {"same key twice, one escaped", R"({"token":"a","tok\u0065n":"b"})",
       "duplicate field `token` at line 1 column 25"},
      // The port.
      {"port 65536", R"({"adb_port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 17"},
      {"port -1", R"({"adb_port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 14"},
      {"port 5037.5", R"({"adb_port":5037.5})",
       "invalid type: floating point `5037.5`, expected u16 at line 1 column 18"},
      {"port 1e3", R"({"adb_port":1e3})", "invalid type: floating point `1000.0`, expected u16 at line 1 column 15"},
      {"port -0", R"({"adb_port":-0})", "invalid type: floating point `-0.0`, expected u16 at line 1 column 14"},
      {"port as text", R"({"adb_port":"5037"})", R"(invalid type: string "********", expected u16 at line 1 column 18)"},
      {"port null", R"({"adb_port":null})", "invalid type: null, expected u16 at line 1 column 16"},
      {"port beyond 64 bits", R"({"adb_port":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u16 at line 1 column 32"},
      {"port with leading zero", R"({"adb_port":05037})", "invalid number at line 1 column 14"},
      {"port with plus sign", R"({"adb_port":+5037})", "expected value at line 1 column 13"},
      // Other strict types.
      {"switch as text", R"({"manage_adb":"true"})",
       R"(invalid type: string "********", expected a boolean at line 1 column 20)"},
      {"switch as number", R"({"autostart":1})", "invalid type: integer `1`, expected a boolean at line 1 column 14"},
      {"switch null", R"({"manage_adb":null})", "invalid type: null, expected a boolean at line 1 column 18"},
      {"url as number", R"({"relay_url":5})", "invalid type: integer `5`, expected a string at line 1 column 14"},
      {"url null", R"({"relay_url":null})", "invalid type: null, expected a string at line 1 column 17"},
      {"token as object", R"({"token":{}})", "invalid type: map, expected a string at line 1 column 9"},
      {"url list as text", R"({"relay_urls":"wss://a"})",
       R"(invalid type: string "********", expected a sequence at line 1 column 23)"},
      {"url list null", R"({"relay_urls":null})", "invalid type: null, expected a sequence at line 1 column 18"},
      {"number in the url list", R"({"relay_urls":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 16"},
      {"null in the url list", R"({"relay_urls":["a",null]})",
       "invalid type: null, expected a string at line 1 column 23"},
      {"trailing comma in the url list", R"({"relay_urls":["a",]})", "trailing comma at line 1 column 20"},
      // The theme.
      {"theme with a capital", R"({"theme":"Dark"})",
       "unknown variant `Dark`, expected one of `auto`, `light`, `dark` at line 1 column 15"},
      {"theme in object form with a capital", R"({"theme":{"Dark":null}})",
       "unknown variant `Dark`, expected one of `auto`, `light`, `dark` at line 1 column 16"},
      {"theme null", R"({"theme":null})", "expected value at line 1 column 10"},
      {"theme number", R"({"theme":2})", "expected value at line 1 column 10"},
      {"theme object with a value", R"({"theme":{"dark":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 18"},
      {"theme object naming a number", R"({"theme":{1:null}})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 11"},
      {"theme object with two keys", R"({"theme":{"dark":null,"light":null}})",
       "expected value at line 1 column 21"},
      // Syntax.
      {"missing colon", R"({"token" "x"})", "expected `:` at line 1 column 10"},
      {"trailing comma", R"({"token":"x",})", "trailing comma at line 1 column 14"},
      {"missing comma", R"({"token":"x" "adb_port":1})", "expected `,` or `}` at line 1 column 14"},
      {"key not a string", R"({token:"x"})", "key must be a string at line 1 column 2"},
      {"bad literal", R"({"manage_adb":ture})", "expected ident at line 1 column 16"},
      {"bad escape", R"({"token":"a\x"})", "invalid escape at line 1 column 13"},
      {"lone trailing surrogate", R"({"token":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 16"},
      {"line break inside a text", "{\"token\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"unknown key with a broken value", R"({"x":[1,}})", "expected value at line 1 column 9"},
      {"unknown key with a trailing comma", R"({"x":{"a":1,}})", "key must be a string at line 1 column 13"},
      {"error on a later line", "{\n  \"adb_port\": true\n}",
       "invalid type: boolean `true`, expected u16 at line 2 column 18"},
      // Array form.
      {"eight elements", R"(["a",[],"t",1,true,"auto",false,1])", "trailing characters at line 1 column 33"},
      {"wrong type by position", "[1]", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {"port by position out of range", R"(["a",[],"",70000])",
       "invalid value: integer `70000`, expected u16 at line 1 column 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(portable_error(c.text), c.error);
  }
}

// The error repeats the number as the reader understood it, not as typed: 1.5e-3 shows as 0.0015,
// and a whole value such as 1e21 gains ".0". A number too small becomes 0.0 without complaint,
// while 1e400 is refused as out of range instead of as a wrong type.
TEST(PortableConfigParse, FloatsInErrorsShowTheirShortestDigitsWithoutExponent) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0.1", "0.1"},
      {"1.5e-3", "0.0015"},
      {"1E-7", "0.0000001"},
      {"1e21", "1000000000000000000000.0"},
      {"123.456e1", "1234.56"},
      {"-2.5", "-2.5"},
      {"0.0", "0.0"},
      {"1e-400", "0.0"},
  };
  for (const auto& [number, shown] : cases) {
    SCOPED_TRACE(number);
    const std::string text = "{\"adb_port\":" + number + "}";
    // The text before the number fills columns 1 to 12, so the number ends at 12 plus its written
    // length. For 1E-7 that is 16, although the error shows the nine characters 0.0000001.
    EXPECT_EQ(portable_error(text), "invalid type: floating point `" + shown + "`, expected u16 at line 1 column " +
                                        std::to_string(12 + number.size()));
  }
  EXPECT_EQ(portable_error(R"({"adb_port":1e400})"), "number out of range at line 1 column 17");
  // A digit has to follow the point. The 1 is at column 13 and the point at 14, so the error falls
  // on the closing brace at 15. The exponent below needs a digit in the same way.
  EXPECT_EQ(portable_error(R"({"adb_port":1.})"), "invalid number at line 1 column 15");
  EXPECT_EQ(portable_error(R"({"adb_port":1e})"), "invalid number at line 1 column 15");
  // The text ends straight after the minus at column 13, which counts as an unfinished value and
  // not as a malformed number.
  EXPECT_EQ(portable_error(R"({"adb_port":-)"), "EOF while parsing a value at line 1 column 13");
}

// An object with named keys and an array with values by position fill the same record. What the
// text leaves out keeps its default, so the expected records start default-constructed and change
// only what their row sets.
TEST(PortableConfigParse, ReadsBothFormsWithDefaultsForWhatIsMissing) {
  // The array form takes its values in the order of these assignments. The port, both switches and
  // the theme differ from their defaults, so a value that was skipped would show.
  PortableConfig full;
  full.relay_url = "wss://a.example";
  full.relay_urls = {"wss://b.example", "wss://c.example"};
  full.token = "abcdefghijklmnop";
  full.adb_port = 65535;
  full.manage_adb = false;
  full.theme = Theme::Dark;
  full.autostart = true;

  // An array may stop early: one element sets the relay url, and the six fields after it keep
  // their defaults.
  PortableConfig only_url;
  only_url.relay_url = "wss://r.example";

  PortableConfig port_zero;
  port_zero.adb_port = 0;  // normalisation turns it into 5037, parsing does not

  PortableConfig light;
  light.theme = Theme::Light;

  struct Case {
    const char* what;
    std::string text;
    PortableConfig expected;
  };
  // An unknown key may repeat: both x entries are skipped, whereas a known key given twice is an
  // error. A theme has a second accepted spelling, an object whose single key names it and holds
  // null.
  const std::vector<Case> cases = {
      {"empty object", "{}", PortableConfig::defaults()},
      {"empty array", "[]", PortableConfig::defaults()},
      {"every key, in another order, with white space",
       " {\r\n\t\"autostart\" : true, \"theme\":\"dark\",\"token\":\"abcdefghijklmnop\",\"adb_port\":65535,"
       "\"manage_adb\":false,\"relay_urls\":[\"wss://b.example\" , \"wss://c.example\"],"
       "\"relay_url\":\"wss://a.example\"}\n ",
       full},
      {"every value by position",
       R"(["wss://a.example",["wss://b.example","wss://c.example"],"abcdefghijklmnop",65535,false,"dark",true])",
       full},
      {"theme in its one-key object form", R"({"theme":{"dark":null},"relay_url":"wss://a.example",)"
                                           R"("relay_urls":["wss://b.example","wss://c.example"],)"
                                           R"("token":"abcdefghijklmnop","adb_port":65535,)"
                                           R"("manage_adb":false,"autostart":true})",
       full},
      {"an array of one url", R"(["wss://r.example"])", only_url},
      {"port 0", R"({"adb_port":0})", port_zero},
      {"unknown key twice", R"({"x":1,"x":[{"y":null}],"z":-1.5e-3,"w":"\u00e9\ud83d\ude00"})",
       PortableConfig::defaults()},
      {"escaped key and value", R"({"the\u006de":"l\u0069ght"})", light},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = PortableConfig::parse(c.text);
    // value() below needs a successful result, so a refusal ends the test here and prints the
    // reader's error.
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r.value(), c.expected);
  }
}

TEST(PortableConfigParse, SkipsDeeplyNestedUnknownValuesWithoutRecursion) {
  // At 200000 levels, a reader that made one nested call for each bracket would be likely to run
  // out of stack.
  const std::string deep(200000, '[');
  const std::string closed = deep + std::string(200000, ']');
  EXPECT_TRUE(PortableConfig::parse("{\"x\":" + closed + "}"));
  // The key and its brace take 5 columns and the brackets reach 200005. The brace at 200006 then
  // stands where the innermost array needs a value or its closing bracket.
  EXPECT_EQ(portable_error("{\"x\":" + deep + "}"), "expected value at line 1 column 200006");
}

TEST(PortableConfigParse, DecodesEscapesAndKeepsUtf8) {
  auto r = PortableConfig::parse(R"({"relay_url":"wss://h\u00e9.example/\"q\"\\\/\t\ud83d\ude00"})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->relay_url, "wss://h\xC3\xA9.example/\"q\"\\/\t\xF0\x9F\x98\x80");
  auto raw = PortableConfig::parse("{\"token\":\"\xC3\xA9t\xC3\xA9\"}");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->token, "\xC3\xA9t\xC3\xA9");
  // An error shows a string masked, what is left of it escaped.
  EXPECT_EQ(portable_error(R"({"adb_port":"a\"b\ncdefg\"\th"})"),
            R"(invalid type: string "a\"b\n…g\"\th", expected u16 at line 1 column 30)");
}

// The token is the one required field, and its absence is noticed only when the object closes: {}
// fails at column 2 and { } at column 3.
TEST(IdentityParse, RefusesBrokenFilesWithTheReadersExactError) {
  // An empty array is refused by its length. A fourth element is refused at its opening quote: the
  // bracket, three strings of three columns and their commas fill 1 to 13, so it starts at 14.
  const std::vector<ErrorCase> cases = {
      {"empty object", "{}", "missing field `token` at line 1 column 2"},
      {"empty object with a blank", "{ }", "missing field `token` at line 1 column 3"},
      {"no token", R"({"created_utc":"t"})", "missing field `token` at line 1 column 19"},
      {"empty array", "[]", "invalid length 0, expected struct Identity with 3 elements at line 1 column 2"},
      {"four elements", R"(["a","b","c","d"])", "trailing characters at line 1 column 14"},
      {"token twice", R"({"token":"x","token":"y"})", "duplicate field `token` at line 1 column 20"},
      {"token a number", R"({"token":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {"created_utc null", R"({"token":"x","created_utc":null})",
       "invalid type: null, expected a string at line 1 column 31"},
      {"a string at the top", R"("tok")", R"(invalid type: string "********", expected struct Identity at line 1 column 5)"},
      {"true at the top", "true", "invalid type: boolean `true`, expected struct Identity at line 1 column 4"},
      {"not JSON", "hello", "expected value at line 1 column 1"},
      {"byte-order mark", "\xEF\xBB\xBF{\"token\":\"x\"}", "expected value at line 1 column 1"},
      {"trailing text", "{\"token\":\"x\"}\n}", "trailing characters at line 2 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(identity_error(c.text), c.error);
  }
}

// Parsing does not trim: the blanks around tok are kept. created_utc and last_relay_url stay empty
// when the text does not give them, in either form.
TEST(IdentityParse, ReadsObjectAndArrayForms) {
  struct Case {
    const char* what;
    std::string text;
    // Filled in the order token, created_utc, last_relay_url, which is also the order of the array
    // form.
    Identity expected;
  };
  const std::vector<Case> cases = {
      {"keys in another order, unknown keys skipped",
       R"({"last_relay_url":"wss://r","x":[1,{"y":2}],"token":" tok ","created_utc":"2024","x":0})",
       {" tok ", "2024", "wss://r"}},
      {"only the token", R"({"token":"abc"})", {"abc", "", ""}},
      {"one element", R"(["abc"])", {"abc", "", ""}},
      {"three elements", R"(["abc","2024","wss://r"])", {"abc", "2024", "wss://r"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Identity::parse(c.text);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r.value(), c.expected);
  }
}

}  // namespace
