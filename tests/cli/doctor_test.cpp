// The doctor report's masking, layout, verdict and file.
#include <gtest/gtest.h>

#include "config/temp_dir.hpp"
#include "main/doctor.hpp"
#include "support/scoped_env.hpp"

using namespace nebu;
using namespace nebu::app;
using nebu::testing::TempDir;

// Two rules work together here. The token itself is shortened wherever it occurs, in the host, the
// path or a query value, and query values with a secret-looking name become *** whatever they
// hold. The parameter "t" is not such a name, so only the first rule touches it.
TEST(MaskRelayUrl, TokenAndSecretLookingQueryValues) {
  const std::string token = "abcdefghijklmnop";  // masked as "abcd…mnop"
  struct Case {
    std::string url;
    std::string expected;
  };
  // Parameter names match without regard to case and also as part of a longer name, as "apiKey"
  // and "my_secret" show. The name itself is kept as written.
  const std::vector<Case> cases = {
      {"  wss://relay.example/path  ", "wss://relay.example/path"},
      {"wss://abcdefghijklmnop.relay.example/abcdefghijklmnop",
       "wss://abcd\xe2\x80\xa6mnop.relay.example/abcd\xe2\x80\xa6mnop"},
      {"wss://r.example/?t=abcdefghijklmnop", "wss://r.example/?t=abcd\xe2\x80\xa6mnop"},
      {"wss://r.example/?token=abc&x=1", "wss://r.example/?token=***&x=1"},
      {"wss://r.example/?Sig=abc&apiKey=k&PassWord=p&my_secret=s", "wss://r.example/?Sig=***&apiKey=***&PassWord=***&my_secret=***"},
      // Nothing after "=", or no "=" at all: kept.
      {"wss://r.example/?token=&sig", "wss://r.example/?token=&sig"},
      // Empty pieces keep their "&".
      {"wss://r.example/?a=1&&b=2&", "wss://r.example/?a=1&&b=2&"},
      // Only the first "?" splits; "=" inside a value stays.
      {"wss://r.example/?key=a=b?c", "wss://r.example/?key=***"},
      {"wss://r.example/?", "wss://r.example/?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(mask_relay_url(c.url, token), c.expected);
  }
  // An empty token replaces nothing.
  EXPECT_EQ(mask_relay_url("wss://r.example/x", ""), "wss://r.example/x");
  // Occurrences are replaced left to right without overlapping.
  EXPECT_EQ(mask_relay_url("aaaaaaaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaaa"), "aaaa\xe2\x80\xa6" "aaaaaaaa");
}

namespace {

// A baseline that gives an OK verdict together with good_facts(). Tests change single fields from
// here. The relay carries a key parameter, so the plain report also shows the masking at work.
config::Settings sample_settings() {
  config::Settings s;
  s.relay_url = "wss://relay.example.net/?key=s3cret";
  s.relay_urls = {s.relay_url};
  s.token = "tok_0123456789abcdef";
  s.config_path = "/opt/app/nebu-bridge.json";
  s.identity_path = "/home/u/.config/NebuBridge/config.json";
  s.adb_port = 5037;
  s.token_source = config::TokenSource::IdentityFile;
  s.manage_adb = true;
  s.autostart = false;
  s.theme = config::Theme::Dark;
  return s;
}

// Facts of a healthy installation: the bundled adb has a path and tools_error stays empty. With
// settings_file_present false, the settings line speaks of built-in defaults.
DoctorFacts good_facts() {
  DoctorFacts f;
  f.exe = "/opt/app/nebu-bridge-customer";
  f.renderer_label = "auto (sdlr -> ogl3)";
  f.settings_file_present = false;
  f.tools_dir = "/home/u/.config/NebuBridge/platform-tools";
  // Built from tools_dir, which must be assigned before this line.
  f.adb = f.tools_dir / "adb";
  f.tools_revision = "29.0.6-debian";
  return f;
}

}  // namespace

TEST(DoctorReport, OkReportLineByLine) {
  auto s = sample_settings();
  // Each warning gets a line of its own, in the order given, between the adb line and the verdict.
  s.warnings = {"first warning", "second warning"};
  const auto r = format_doctor_report(s, good_facts());
  EXPECT_TRUE(r.ok);  // warnings do not change the verdict
  // The literal is split after \xa6 because a hex escape takes in all hex digits that follow, and
  // the c, d, e and f of "cdef" would be read as part of it.
  EXPECT_EQ(r.text,
            "TARNO ADB ZOLT 0.1.0\n"
            "os       : linux x86_64\n"
            "exe      : /opt/app/nebu-bridge-customer\n"
            "renderer : auto (sdlr -> ogl3)\n"
            "relay    : wss://relay.example.net/?key=***\n"
            "settings : built-in defaults; no /opt/app/nebu-bridge.json\n"
            "token    : tok_\xe2\x80\xa6" "cdef (%APPDATA%\\NebuBridge)\n"
            "local    : 127.0.0.1:5037 adb, manage_adb=true, autostart=false, theme=Dark\n"
            "adb      : /home/u/.config/NebuBridge/platform-tools/adb (bundled 29.0.6-debian)\n"
            "warning  : first warning\n"
            "warning  : second warning\n"
            "state    : OK \xe2\x80\x94 the window and the bundled adb can start\n");
}

TEST(DoctorReport, PlaceholderRelayOrUnpreparedToolsDegrade) {
  {
    // Here adb is fine and the relay alone causes the DEGRADED verdict. The other changed fields
    // do not affect it; they show the second wording of their lines, such as "portable overrides"
    // and manage_adb=false.
    auto s = sample_settings();
    s.relay_url = "wss://your-relay.relay-placeholder.example";
    s.token_source = config::TokenSource::PortableFile;
    s.manage_adb = false;
    s.autostart = true;
    s.theme = config::Theme::Auto;
    s.adb_port = 15037;
    auto f = good_facts();
    f.settings_file_present = true;
    f.renderer_label = "GL (pinned)";
    const auto r = format_doctor_report(s, f);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text,
              "TARNO ADB ZOLT 0.1.0\n"
              "os       : linux x86_64\n"
              "exe      : /opt/app/nebu-bridge-customer\n"
              "renderer : GL (pinned)\n"
              "relay    : wss://your-relay.relay-placeholder.example\n"
              "           placeholder \xe2\x80\x94 set relay_url in /opt/app/nebu-bridge.json\n"
              "settings : /opt/app/nebu-bridge.json (portable overrides)\n"
              "token    : tok_\xe2\x80\xa6" "cdef (nebu-bridge.json)\n"
              "local    : 127.0.0.1:15037 adb, manage_adb=false, autostart=true, theme=Auto\n"
              "adb      : /home/u/.config/NebuBridge/platform-tools/adb (bundled 29.0.6-debian)\n"
              "state    : DEGRADED \xe2\x80\x94 see the lines above\n");
  }
  {
    // Now the relay is fine and the missing adb path alone degrades the report. The error text and
    // the tools folder fill the two lines that take the place of the usual adb line.
    auto f = good_facts();
    f.adb.reset();
    f.tools_error = "cannot create folder: Permission denied";
    const auto r = format_doctor_report(sample_settings(), f);
    EXPECT_FALSE(r.ok);
    // Searching for three joined lines also proves that they are adjacent and in this order, with
    // nothing between the fix and the verdict.
    EXPECT_NE(r.text.find("adb      : could not be prepared: cannot create folder: Permission denied\n"
                          "           fix: make /home/u/.config/NebuBridge/platform-tools writable\n"
                          "state    : DEGRADED \xe2\x80\x94 see the lines above\n"),
              std::string::npos)
        << r.text;
  }
}

// There are two separate markers, YOUR-RELAY in capitals and relay-placeholder in small letters,
// and either is enough. An address with your-relay in small letters is a placeholder only if it
// also holds the second marker.
TEST(DoctorReport, PlaceholderTestsAreCaseSensitive) {
  EXPECT_TRUE(is_placeholder_relay("wss://YOUR-RELAY.example.com"));
  EXPECT_FALSE(is_placeholder_relay("wss://your-relay.example.com"));
  EXPECT_TRUE(is_placeholder_relay("wss://x.relay-placeholder.example/"));
  EXPECT_FALSE(is_placeholder_relay("wss://x.RELAY-PLACEHOLDER.example/"));
  auto s = sample_settings();
  s.relay_url = "wss://your-relay.example.com";
  // The lower-case address must pass through the whole report as a normal relay and not only
  // through the test function.
  EXPECT_TRUE(format_doctor_report(s, good_facts()).ok);
}

TEST(WriteDoctorReport, NextToTheExecutableElseInTheTempFolder) {
  TempDir dir;
  // The returned path is where the report was really written, so a caller can show it to the user.
  EXPECT_EQ(write_doctor_report("report\n", dir.path()), dir / "nebu-bridge-doctor.txt");
  EXPECT_EQ(nebu::testing::read_file(dir / "nebu-bridge-doctor.txt"), "report\n");
  // Rewritten in place, shorter.
  write_doctor_report("r\n", dir.path());
  // Two bytes replace seven. If the old file were not cut off first, the end of "report" would
  // still be there.
  EXPECT_EQ(nebu::testing::read_file(dir / "nebu-bridge-doctor.txt"), "r\n");

  // A folder that cannot hold the file (a plain file in its place, which
  // stops root as well as anyone else).
  TempDir tmp;
  nebu::testing::write_file(dir / "not-a-folder", "x");
  nebu::testing::ScopedEnv tmpdir;
  // The fallback folder follows TMPDIR. Pointing it at a second temporary folder keeps the file
  // out of the system's shared one, and a path inside tmp can then only come from the fallback.
  tmpdir.set("TMPDIR", tmp.path().string());
  const auto path = write_doctor_report("fallback\n", dir / "not-a-folder");
  EXPECT_EQ(path, tmp / "nebu-bridge-doctor.txt");
  EXPECT_EQ(nebu::testing::read_file(path), "fallback\n");
}
