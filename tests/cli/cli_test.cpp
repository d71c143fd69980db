// The command line, the renderer choice and the usage text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/cli.hpp"
#include "product/product.hpp"

using namespace nebu::app;

namespace {

// The defaults describe a parse that found nothing, so a case names only what differs. Designated
// initialisers must follow the order of these members.
struct ParseCase {
  std::vector<std::string> args;
  // Expected on success.
  std::optional<std::string> renderer;
  bool doctor = false, console = false, help = false, version = false, autostart = false;
  // Expected failure text, when the parse must fail.
  std::optional<std::string> error;
};

}  // namespace

// An argument is split at its first "=", so "--renderer=a=b" has the value "a=b" and "=x" has an
// empty name. Flags ignore what follows the "=", so "--autostart=no" still turns autostart on.
// Names are matched with their case.
TEST(ParseCli, TableOfCases) {
  const std::vector<ParseCase> cases = {
      {.args = {}},
      {.args = {"-h"}, .help = true},
      {.args = {"--help", "--version"}, .help = true, .version = true},
      {.args = {"-V"}, .version = true},
      {.args = {"--doctor=x"}, .doctor = true},
      {.args = {"--console=", "--autostart=no"}, .console = true, .autostart = true},
      {.args = {"--renderer=GL"}, .renderer = "GL"},
      {.args = {"--renderer", " d3d12 "}, .renderer = " d3d12 "},
      {.args = {"--renderer="}, .renderer = ""},
      {.args = {"--renderer=a=b"}, .renderer = "a=b"},
      // The next argument is the value, whatever it is.
      {.args = {"--renderer", "--doctor"}, .renderer = "--doctor"},
      // The later one wins.
      {.args = {"--renderer", "ogl3", "--renderer=sdlr"}, .renderer = "sdlr"},
      {.args = {"--renderer"}, .error = "--renderer needs sdlr or ogl3"},
      {.args = {"--doctor", "--renderer"}, .error = "--renderer needs sdlr or ogl3"},
      {.args = {"--Doctor"}, .error = "unknown argument: --Doctor"},
      {.args = {"--bogus=1", "--help"}, .error = "unknown argument: --bogus"},
      {.args = {"--help", "--startup-watchdog", "1"}, .error = "unknown argument: --startup-watchdog"},
      {.args = {"-help"}, .error = "unknown argument: -help"},
      {.args = {"=x"}, .error = "unknown argument: "},
      // The first failure stops the parse: the second is never looked at.
      {.args = {"--one", "--two"}, .error = "unknown argument: --one"},
  };
  for (const auto& c : cases) {
    std::string shown;
    // The brackets keep blanks and empty arguments visible in a failure message, for example
    // [--renderer][ d3d12 ].
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    auto r = parse_cli(c.args);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error);
      // A failed parse has no options to read, so the checks below are skipped.
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    const auto& o = r.value();
    // The comparison tells an absent option from an empty one: no --renderer gives no value, while
    // "--renderer=" gives an empty string. The parser stores the value untouched, and names are
    // judged later by choose_renderer.
    EXPECT_EQ(o.renderer, c.renderer);
    // All flags are compared in each case, so an option that also switched on another one would
    // fail here.
    EXPECT_EQ(o.doctor, c.doctor);
    EXPECT_EQ(o.console, c.console);
    EXPECT_EQ(o.help, c.help);
    EXPECT_EQ(o.version, c.version);
    EXPECT_EQ(o.autostart, c.autostart);
  }
}

// The name is trimmed and compared without regard to ASCII case, but the label keeps the value as
// typed. That is why " d3d12 " gives two blanks before "(pinned)": its own and the label's.
TEST(ChooseRenderer, NamesAndLabels) {
  struct Case {
    std::optional<std::string> value;
    RendererChoice choice;
    std::string label;
  };
  // The several Direct3D and software names all lead to Gpu, and the OpenGL names to OpenGl. Only
  // a missing value gives Auto; an empty string is an unknown name, as the next test shows.
  const std::vector<Case> cases = {
      {std::nullopt, RendererChoice::Auto, "auto (sdlr -> ogl3)"},
      {"gl", RendererChoice::OpenGl, "gl (pinned)"},
      {"GL", RendererChoice::OpenGl, "GL (pinned)"},
      {"OpenGL", RendererChoice::OpenGl, "OpenGL (pinned)"},
      {"ogl3", RendererChoice::OpenGl, "ogl3 (pinned)"},
      {" d3d12 ", RendererChoice::Gpu, " d3d12  (pinned)"},
      {"\tDX12\n", RendererChoice::Gpu, "\tDX12\n (pinned)"},
      {"software", RendererChoice::Gpu, "software (pinned)"},
      {"SDLR", RendererChoice::Gpu, "SDLR (pinned)"},
      // Unicode white space is trimmed too (U+00A0 no-break space).
      {"\xc2\xa0sdlr", RendererChoice::Gpu, "\xc2\xa0sdlr (pinned)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<none>"));
    auto r = choose_renderer(c.value);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().choice, c.choice);
    EXPECT_EQ(r.value().label, c.label);
    // The label can also be had without choosing a renderer, and both ways must agree.
    EXPECT_EQ(renderer_label(c.value), c.label);
  }
}

// The error quotes the value in the form used for the lookup: "  Vulkan " appears as `vulkan`. An
// empty value leaves an empty pair of backquotes.
TEST(ChooseRenderer, UnknownNamesShowTheTrimmedLowerCasedValue) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--doctor", "--doctor"},
      {"", ""},
      {"  Vulkan ", "vulkan"},
      {"d3d11", "d3d11"},
      {"ÉGL", "Égl"},  // only ASCII letters change case
  };
  for (const auto& [value, shown] : cases) {
    auto r = choose_renderer(value);
    ASSERT_FALSE(r.ok()) << value;
    // The expected text is put together around the shown value, so the rest of the message is the
    // same for each unknown name.
    EXPECT_EQ(r.error(), "unknown renderer `" + shown +
                             "`; use `sdlr` (Direct3D 12, software fallback) or `ogl3` (OpenGL)");
  }
}

TEST(UsageText, SeventeenLinesByteForByte) {
  // The dash is written as its three UTF-8 bytes, so the comparison does not depend on how the
  // compiler reads the source file.
  const std::string expected =
      "TARNO ADB ZOLT customer app \xe2\x80\x94 keeps the phone's ADB reachable over a WSS tunnel.\n"
      "\n"
      "Usage:\n"
      "  nebu-bridge-customer [options]\n"
      "\n"
      "Options:\n"
      "  --doctor             print a compatibility report and exit (no window)\n"
      "  --renderer <name>    sdlr (Direct3D 12, software fallback) or ogl3 (OpenGL)\n"
      "  --console            attach the parent console; print startup errors there\n"
      "  --version            print the version\n"
      "  --help               this text\n"
      "\n"
      "Environment:\n"
      "  NEBU_BRIDGE_CONSOLE  same as --console\n"
      "  NEBU_BRIDGE_ADMIN    admin secret for the attach client\n"
      "\n"
      "Startup failure file: nebu-bridge-startup-error.txt next to the exe";
  EXPECT_EQ(usage_text(), expected);
  // 17 lines need only 16 line feeds because the last line has none. The two iterators come from
  // separate calls, so usage_text() must refer to the same lasting text each time; a new string
  // per call would not form a valid range.
  EXPECT_EQ(std::count(usage_text().begin(), usage_text().end(), '\n'), 16);
  EXPECT_EQ(version_text(), "TARNO ADB ZOLT 0.1.0");
}
