// The portable settings file as loaded and cleaned, and the effective settings
// built from it and the identity file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "config/identity.hpp"
#include "config/portable.hpp"
#include "config/settings.hpp"
#include "config/token.hpp"
#include "temp_dir.hpp"

namespace config = nebu::config;
using config::Identity;
using config::PortableConfig;
using config::Settings;
using config::Theme;
using config::TokenSource;
using nebu::testing::read_file;
using nebu::testing::TempDir;
using nebu::testing::write_file;
namespace fs = std::filesystem;

namespace {

const std::string kDefaultUrl(config::DEFAULT_RELAY_URL);
// Contains the placeholder domain, for which the relay list's cleaning drops an entry; as the
// primary url it is kept.
const std::string kSample = "wss://" + std::string(config::SAMPLE_RELAY_HOST) + ":8443";

PortableConfig normalized_defaults() { return PortableConfig::normalize(PortableConfig::defaults()); }

// ---- constants --------------------------------------------------------------

TEST(Constants, StayUnderReservedNamesAndFitTogether) {
  EXPECT_EQ(kDefaultUrl.rfind("wss://", 0), 0u);
  EXPECT_TRUE(kDefaultUrl.ends_with(".example"));  // scheme and host, no path
  EXPECT_TRUE(std::string_view(config::PLACEHOLDER_RELAY_DOMAIN).ends_with(".example"));
  // The filter knows a sample by this domain, so the sample host has to contain it; otherwise
  // kSample would pass as a real relay.
  EXPECT_NE(config::SAMPLE_RELAY_HOST.find(config::PLACEHOLDER_RELAY_DOMAIN), std::string_view::npos);
  EXPECT_GT(config::SAMPLE_RELAY_HOST.size(), config::PLACEHOLDER_RELAY_DOMAIN.size());
  // The default relay is no sample: it survives the relay list's cleaning.
  EXPECT_EQ(config::filter_relay_urls(std::vector<std::string>{kDefaultUrl}), std::vector<std::string>{kDefaultUrl});
}

TEST(Labels, ThemeAndTokenSource) {
  EXPECT_EQ(config::theme_label(Theme::Auto), "Auto");
  EXPECT_EQ(config::theme_label(Theme::Light), "Light");
  EXPECT_EQ(config::theme_label(Theme::Dark), "Dark");
  EXPECT_EQ(config::token_source_label(TokenSource::PortableFile), "nebu-bridge.json");
  EXPECT_EQ(config::token_source_label(TokenSource::IdentityFile), "%APPDATA%\\NebuBridge");
  // The numbers are pinned as well as the labels, so giving these enumerators other values fails
  // here.
  EXPECT_EQ(static_cast<int>(TokenSource::PortableFile), 0);
  EXPECT_EQ(static_cast<int>(TokenSource::IdentityFile), 1);
  EXPECT_EQ(static_cast<int>(Theme::Dark), 2);
}

// ---- cleaning ---------------------------------------------------------------

TEST(PortableNormalize, TrimsFillsDefaultsAndCleansTheRelayList) {
  const std::string a = "wss://a.example", b = "wss://b.example";
  struct Case {
    const char* what;
    PortableConfig in;
    PortableConfig out;
  };
  // Applies a change to a default record and returns it, so that a row states only the fields that
  // matter to it.
  auto with = [](auto change) {
    PortableConfig c;
    change(c);
    return c;
  };
  // A relay list is trimmed, loses its blank and placeholder entries, and only then has
  // neighbouring repeats merged. From A, " A ", sample, A, B the first steps leave A, A, A, B and
  // the merge A, B. Merging first would keep the repeat that the sample had separated. In A, A, B,
  // A the last A stays because B stands between. The trim covers Unicode white space such as
  // U+3000 and U+00A0. The primary url is trimmed but not filtered, and port 0 becomes 5037.
  const std::vector<Case> cases = {
      {"defaults", PortableConfig::defaults(), PortableConfig::defaults()},
      {"blank relay url", with([](auto& c) { c.relay_url = "   "; }), PortableConfig::defaults()},
      {"empty relay url", with([](auto& c) { c.relay_url = ""; }), PortableConfig::defaults()},
      {"blanks around the url", with([&](auto& c) { c.relay_url = " \t" + a + "\r\n"; }),
       with([&](auto& c) { c.relay_url = a; })},
      {"Unicode white space around the url",
       with([&](auto& c) { c.relay_url = "\xE3\x80\x80\xC2\xA0" + a + "\xE2\x80\xA8\xC2\x85"; }),
       with([&](auto& c) { c.relay_url = a; })},
      {"a zero-width space is no white space", with([&](auto& c) { c.relay_url = "\xE2\x80\x8B" + a; }),
       with([&](auto& c) { c.relay_url = "\xE2\x80\x8B" + a; })},
      {"a placeholder relay url stays", with([&](auto& c) { c.relay_url = kSample; }),
       with([&](auto& c) { c.relay_url = kSample; })},
      {"token trimmed but not checked", with([](auto& c) { c.token = "  short\t"; }),
       with([](auto& c) { c.token = "short"; })},
      {"list: blank entry, then A, A, B, A", with([&](auto& c) { c.relay_urls = {"  ", a, a, b, a}; }),
       with([&](auto& c) { c.relay_urls = {a, b, a}; })},
      {"list: repeats that become neighbours once trimmed or filtered",
       with([&](auto& c) { c.relay_urls = {a, " " + a + " ", kSample, a, b}; }),
       with([&](auto& c) { c.relay_urls = {a, b}; })},
      {"list: the placeholder test is case-sensitive",
       with([&](auto& c) { c.relay_urls = {"wss://RELAY-PLACEHOLDER.EXAMPLE"}; }),
       with([&](auto& c) { c.relay_urls = {"wss://RELAY-PLACEHOLDER.EXAMPLE"}; })},
      {"port 0", with([](auto& c) { c.adb_port = 0; }), PortableConfig::defaults()},
      {"port 65535 and the switches pass",
       with([](auto& c) {
         c.adb_port = 65535;
         c.manage_adb = false;
         c.autostart = true;
         c.theme = Theme::Light;
       }),
       with([](auto& c) {
         c.adb_port = 65535;
         c.manage_adb = false;
         c.autostart = true;
         c.theme = Theme::Light;
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(PortableConfig::normalize(c.in), c.out);
  }
}

TEST(PortableNormalize, FilterRelayUrlsKeepsOrderAndRepeats) {
  const std::vector<std::string> in = {" wss://b ", "", "wss://" + std::string(config::PLACEHOLDER_RELAY_DOMAIN),
                                       "wss://a", "\t", "wss://b"};
  EXPECT_EQ(config::filter_relay_urls(in), (std::vector<std::string>{"wss://b", "wss://a", "wss://b"}));
  EXPECT_TRUE(config::filter_relay_urls({}).empty());
}

// ---- loading the file ---------------------------------------------------------

TEST(PortableLoad, MissingOrEmptyObjectGivesDefaultsWithoutWarning) {
  TempDir dir;
  // Nothing has been written to the folder yet: a missing file counts as normal and leaves the
  // warning unset.
  auto missing = PortableConfig::load(dir / "nebu-bridge.json");
  EXPECT_EQ(missing.config, normalized_defaults());
  EXPECT_FALSE(missing.warning);
  // The values are spelled out because normalized_defaults() would follow a change made to the
  // defaults, and the comparison above would still pass.
  EXPECT_EQ(missing.config.relay_url, kDefaultUrl);
  EXPECT_EQ(missing.config.adb_port, 5037);
  EXPECT_TRUE(missing.config.manage_adb);
  EXPECT_EQ(missing.config.theme, Theme::Auto);
  EXPECT_FALSE(missing.config.autostart);

  write_file(dir / "nebu-bridge.json", "{}");
  auto empty = PortableConfig::load(dir / "nebu-bridge.json");
  EXPECT_EQ(empty.config, normalized_defaults());
  EXPECT_FALSE(empty.warning);
}

TEST(PortableLoad, ProblemsGiveDefaultsAndOneWarningNamingPathAndError) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  };
  // The port, the switch and the theme differ from the defaults, so one that slipped through a
  // refused file would show.
  const std::string good = R"({"relay_url":"wss://a.example","adb_port":1234,"manage_adb":false,"theme":"dark"})";
  // Loading is all or nothing: a valid relay_url before the bad value is dropped with it. The
  // UTF-8 failure carries no line or column, unlike those of the JSON reader.
  const std::vector<Case> cases = {
      {"not UTF-8", "{\"token\":\"\xFF\"}", "stream did not contain valid UTF-8"},
      {"byte-order mark", "\xEF\xBB\xBF" + good, "expected value at line 1 column 1"},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"port 65536 spoils every value", R"({"relay_url":"wss://a.example","adb_port":65536})",
       "invalid value: integer `65536`, expected u16 at line 1 column 47"},
      {"theme Dark spoils every value", R"({"relay_url":"wss://a.example","theme":"Dark"})",
       "unknown variant `Dark`, expected one of `auto`, `light`, `dark` at line 1 column 45"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto path = dir / "nebu-bridge.json";
    write_file(path, c.text);
    auto loaded = PortableConfig::load(path);
    EXPECT_EQ(loaded.config, normalized_defaults());
    EXPECT_EQ(loaded.warning.value_or("(none)"), path.string() + ": " + c.error);
  }

  // The same file without the byte-order mark is read.
  TempDir dir;
  // Shows that the mark alone caused the refusal in the table, since the rest of the text is the
  // same.
  write_file(dir / "nebu-bridge.json", good);
  auto loaded = PortableConfig::load(dir / "nebu-bridge.json");
  EXPECT_FALSE(loaded.warning);
  EXPECT_EQ(loaded.config.relay_url, "wss://a.example");
  EXPECT_EQ(loaded.config.adb_port, 1234);
  EXPECT_FALSE(loaded.config.manage_adb);
  EXPECT_EQ(loaded.config.theme, Theme::Dark);
}

TEST(PortableLoad, AFolderInThePlaceOfTheFileIsAReadError) {
  TempDir dir;
  // The path exists, so it must not pass for a missing file, which would give no warning.
  fs::create_directories(dir / "nebu-bridge.json");
  auto loaded = PortableConfig::load(dir / "nebu-bridge.json");
  EXPECT_EQ(loaded.config, normalized_defaults());
  EXPECT_EQ(loaded.warning.value_or("(none)"), (dir / "nebu-bridge.json").string() + ": Is a directory (os error 21)");
}

TEST(PortableLoad, AFileThatCannotBeOpenedIsAReadError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  TempDir dir;
  const auto path = dir / "nebu-bridge.json";
  write_file(path, "{}");
  // The folder keeps its own permissions, so TempDir can still remove the file afterwards:
  // deleting needs write access to the folder and not to the file.
  fs::permissions(path, fs::perms::none);
  auto loaded = PortableConfig::load(path);
  EXPECT_EQ(loaded.warning.value_or("(none)"), path.string() + ": Permission denied (os error 13)");
}

// ---- effective settings -------------------------------------------------------

struct SettingsTest : ::testing::Test {
  // The fixture is built anew for each test, so each starts with two empty folders. config_dir is
  // computed from appdata and identity_path from config_dir, so the members have to stay in this
  // order.
  TempDir exe;
  TempDir appdata;
  fs::path config_dir = appdata / "NebuBridge";
  fs::path identity_path = config_dir / "config.json";

  void portable(std::string_view text) { write_file(exe / "nebu-bridge.json", text); }
  Settings load() { return Settings::load(exe.path(), config_dir); }
  // Throws instead of asserting, because gtest's ASSERT macros return without a value and cannot
  // be used in a function that returns one. A missing file makes read_file throw as well.
  Identity identity_on_disk() {
    auto id = Identity::parse(read_file(identity_path));
    if (!id) throw std::runtime_error(id.error().to_string());
    return id.value();
  }
};

// The first load has a side effect: it makes up a token of 32 hex digits and writes it to the
// identity file. Were it not stored, the next start would have another token.
TEST_F(SettingsTest, NeitherFileExists) {
  const Settings s = load();
  EXPECT_EQ(s.relay_url, kDefaultUrl);
  EXPECT_EQ(s.relay_urls, std::vector<std::string>{kDefaultUrl});
  EXPECT_TRUE(std::regex_match(s.token, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(s.token_source, TokenSource::IdentityFile);
  EXPECT_TRUE(s.warnings.empty());
  EXPECT_EQ(s.config_path, exe / "nebu-bridge.json");
  EXPECT_EQ(s.identity_path, identity_path);
  EXPECT_EQ(s.adb_port, 5037);
  EXPECT_TRUE(s.manage_adb);
  EXPECT_FALSE(s.autostart);
  EXPECT_EQ(s.theme, Theme::Auto);
  EXPECT_EQ(identity_on_disk().token, s.token);  // created by the load

  // Read before the save, because save_identity rewrites the file; the save adds the relay url and
  // has to carry this time over.
  const std::string created = identity_on_disk().created_utc;
  Settings::save_identity(s);
  const Identity after = identity_on_disk();
  EXPECT_EQ(after.token, s.token);
  EXPECT_EQ(after.last_relay_url, kDefaultUrl);
  EXPECT_EQ(after.created_utc, created);
}

// A valid portable token takes precedence, and saving copies it to the identity file, so that it
// outlives its removal from the portable one.
TEST_F(SettingsTest, AValidPortableTokenWinsAndStaysInTheIdentityFile) {
  const std::string token = "ABCDEFGHIJ_klmnop-12";  // 20 characters
  // The \t sits in a raw literal, so it is a JSON escape that the parser turns into a tab;
  // trimming then removes it with the blanks.
  portable(R"({"token":"  )" + token + R"( \t"})");
  const Settings s = load();
  EXPECT_EQ(s.token, token);
  EXPECT_EQ(s.token_source, TokenSource::PortableFile);
  EXPECT_TRUE(s.warnings.empty());
  Settings::save_identity(s);
  EXPECT_EQ(identity_on_disk().token, token);

  // Later the portable token is removed: the identity file still holds it.
  portable("{}");
  const Settings later = load();
  EXPECT_EQ(later.token, token);
  EXPECT_EQ(later.token_source, TokenSource::IdentityFile);
}

TEST_F(SettingsTest, AnInvalidPortableTokenIsPassedOverSilently) {
  // One character short of the 16 that other tests here use as a valid token. No warning is given,
  // so token_source is what tells that the identity file was used.
  portable(R"({"token":"abcdefghijklmno"})");  // 15 characters
  const Settings s = load();
  EXPECT_EQ(s.token_source, TokenSource::IdentityFile);
  EXPECT_EQ(s.token, identity_on_disk().token);
  EXPECT_TRUE(s.warnings.empty());
}

// Normalising merges only neighbours and would leave b, a, c, b. Building the settings puts the
// primary a in front and drops later repeats wherever they stand, which gives a, b, c.
TEST_F(SettingsTest, RelayListStartsWithThePrimaryAndHoldsNoRepeats) {
  portable(R"({"relay_url":"wss://a","relay_urls":["wss://b","wss://a","wss://c","wss://b"]})");
  const Settings s = load();
  EXPECT_EQ(s.relay_url, "wss://a");
  EXPECT_EQ(s.relay_urls, (std::vector<std::string>{"wss://a", "wss://b", "wss://c"}));
}

TEST_F(SettingsTest, PortableValuesAreCopied) {
  portable(R"({"adb_port":15037,"manage_adb":false,"autostart":true,"theme":{"light":null}})");
  const Settings s = load();
  EXPECT_EQ(s.adb_port, 15037);
  EXPECT_FALSE(s.manage_adb);
  EXPECT_TRUE(s.autostart);
  EXPECT_EQ(s.theme, Theme::Light);
}

TEST_F(SettingsTest, ABrokenPortableFileGivesOneWarningAndTheDefaults) {
  // The second adb_port has the same value as the first and still spoils the whole file. Its
  // closing quote is at column 67.
  portable(R"({"relay_url":"wss://a","adb_port":15037,"autostart":true,"adb_port":15037})");
  const Settings s = load();
  ASSERT_EQ(s.warnings.size(), 1u);
  EXPECT_EQ(s.warnings[0], "could not parse " + (exe / "nebu-bridge.json").string() +
                               ": duplicate field `adb_port` at line 1 column 67; using defaults");
  EXPECT_EQ(s.relay_urls, std::vector<std::string>{kDefaultUrl});
  EXPECT_EQ(s.adb_port, 5037);
  EXPECT_FALSE(s.autostart);
  EXPECT_EQ(s.token_source, TokenSource::IdentityFile);
}

// The warning is logged at start and shown in the support report: a token
// that sits where another value belongs appears in it only masked.
TEST_F(SettingsTest, AWarningNeverQuotesATokenInTheWrongPlace) {
  const std::string token = "Kx7_customer_token_2024";
  const std::vector<std::string> files = {
      R"(["wss://relay.example.com",")" + token + R"("])",  // the token where the list belongs
      R"({"adb_port":")" + token + R"("})",
      R"({"manage_adb":")" + token + R"("})",
      R"({"relay_urls":")" + token + R"("})",
      R"(")" + token + R"(")",
  };
  for (const auto& text : files) {
    SCOPED_TRACE(text);
    portable(text);
    const Settings s = load();
    ASSERT_EQ(s.warnings.size(), 1u);
    EXPECT_EQ(s.warnings[0].find(token), std::string::npos) << s.warnings[0];
    // The masked form has to be present too: without this check, a warning about something else
    // would pass. Of the 23 characters, the first and last four remain.
    EXPECT_NE(s.warnings[0].find("string \"Kx7_…2024\""), std::string::npos) << s.warnings[0];
  }
}

TEST_F(SettingsTest, SaveIdentityKeepsCreatedUtcOrSetsItWhenEmpty) {
  const std::string token(16, 'k');
  write_file(identity_path, R"({"token":")" + token + R"(","created_utc":"2001-02-03T04:05:06+00:00"})");
  Settings s = load();
  EXPECT_EQ(s.token, token);
  Settings::save_identity(s);
  // Compared as a whole text, so the layout is covered too. The save keeps the token and the time
  // and fills in the relay url that the file lacked.
  EXPECT_EQ(read_file(identity_path), config::identity_file_text({token, "2001-02-03T04:05:06+00:00", kDefaultUrl}));

  // An empty created_utc counts as not set, so the save writes a UTC time, with or without a
  // fraction of a second.
  write_file(identity_path, R"({"token":")" + token + R"(","created_utc":""})");
  s = load();
  Settings::save_identity(s);
  const Identity after = identity_on_disk();
  EXPECT_EQ(after.token, token);
  EXPECT_TRUE(std::regex_match(after.created_utc, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)")))
      << after.created_utc;
}

// The time belongs to the file and not to the token: it is carried over when the token changes,
// and without a look at its form, as "first" is no date.
TEST_F(SettingsTest, SaveIdentityTakesCreatedUtcEvenFromAFileWithAnotherToken) {
  write_file(identity_path, R"({"token":")" + std::string(16, 'k') + R"(","created_utc":"first"})");
  Settings s = load();
  s.token = std::string(20, 'z');  // as if the portable file had supplied it
  Settings::save_identity(s);
  EXPECT_EQ(identity_on_disk(), (Identity{std::string(20, 'z'), "first", kDefaultUrl}));
}

// The portable file names another relay than the identity file, yet only a save may record it; a
// load that did so would change last_relay_url here.
TEST_F(SettingsTest, LoadAloneLeavesAValidIdentityFileUntouched) {
  const std::string text =
      R"({"token":")" + std::string(16, 'k') + R"(","created_utc":"c","last_relay_url":"wss://earlier"})";
  write_file(identity_path, text);
  portable(R"({"relay_url":"wss://now"})");
  (void)load();
  EXPECT_EQ(read_file(identity_path), text);
}

TEST_F(SettingsTest, UnwritableConfigFolderStillGivesAWorkingToken) {
  // A plain file holds the folder's name, so neither the folder nor the identity file below it can
  // be created.
  write_file(appdata / "NebuBridge", "a file, not a folder");
  const Settings s = load();
  EXPECT_TRUE(config::is_valid_token(s.token));
  Settings::save_identity(s);  // fails quietly
  // With nothing stored, each load makes up its own token: the current settings work, but the next
  // load does not get the same one.
  EXPECT_NE(load().token, s.token);
}

}  // namespace
