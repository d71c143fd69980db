// Font search and installation: which file wins, the summary, one font per
// size in the atlas, and the window's symbols in every installed font.
#include "fonts/fonts.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <stdlib.h>

#include <algorithm>
#include <set>
#include <span>

#include "app/fake_gui.hpp"
#include "config/temp_dir.hpp"

namespace nebu::app {
namespace {

using nebu::testing::read_file;
using nebu::testing::TempDir;
using nebu::testing::write_file;
namespace fs = std::filesystem;

constexpr const char* kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kDejaVuMono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

const std::vector<std::string_view> kUiNames = {"SegUIVar.ttf", "segoeui.ttf", "segoeuib.ttf",
                                                "tahoma.ttf",   "arial.ttf",   "ms_sans_serif.ttf"};

TEST(FindFont, FolderOrderSizeRuleAndUnreadableFiles) {
  TempDir t;
  const fs::path windir_fonts = t / "windir-fonts";
  const fs::path c_fonts = t / "c-fonts";
  struct Case {
    const char* name;
    std::vector<std::pair<fs::path, std::size_t>> files;  // path, size
    std::optional<std::string> winner;
  };
  const std::vector<Case> cases = {
      {"a SegUIVar.ttf of exactly 1024 bytes is skipped",
       {{windir_fonts / "SegUIVar.ttf", 1024}, {windir_fonts / "segoeui.ttf", 1025}},
       "segoeui.ttf"},
      {"the first folder wins over an earlier name in the second",
       {{c_fonts / "segoeui.ttf", 5000}, {windir_fonts / "tahoma.ttf", 5000}},
       "tahoma.ttf"},
      {"list order inside a folder", {{c_fonts / "arial.ttf", 5000}, {c_fonts / "tahoma.ttf", 5000}}, "tahoma.ttf"},
      {"only small files", {{windir_fonts / "arial.ttf", 10}, {c_fonts / "tahoma.ttf", 1024}}, std::nullopt},
      {"nothing at all", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(windir_fonts);
    fs::remove_all(c_fonts);
    fs::create_directories(windir_fonts);
    fs::create_directories(c_fonts);
    for (const auto& [p, n] : c.files) write_file(p, std::string(n, 'x'));
    const std::vector<fs::path> dirs = {windir_fonts, c_fonts};
    auto found = find_font_in_dirs(kUiNames, dirs);
    ASSERT_EQ(found.has_value(), c.winner.has_value());
    if (found) {
      EXPECT_EQ(found->name, *c.winner);
      EXPECT_GT(found->bytes.size(), 1024u);
    }
  }

  // A folder in the place of a file cannot be read and is passed over.
  fs::remove_all(windir_fonts);
  fs::create_directories(windir_fonts / "segoeui.ttf");
  write_file(windir_fonts / "arial.ttf", std::string(2000, 'a'));
  const std::vector<fs::path> dirs = {windir_fonts};
  EXPECT_EQ(find_font_in_dirs(kUiNames, dirs)->name, "arial.ttf");
}

TEST(FindFont, AtPathsTakesTheFirstUsableFile) {
  TempDir t;
  write_file(t / "small.ttf", std::string(1024, 's'));
  write_file(t / "Big-Regular.ttf", std::string(4096, 'b'));
  const std::vector<fs::path> paths = {t / "missing.ttf", t / "small.ttf", t / "Big-Regular.ttf"};
  auto f = find_font_at_paths(paths);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->name, "Big-Regular.ttf");
  EXPECT_EQ(f->bytes.size(), 4096u);
  const std::vector<fs::path> none = {t / "missing.ttf"};
  EXPECT_FALSE(find_font_at_paths(none));
}

TEST(FontDirs, WindirRules) {
  EXPECT_EQ(font_dirs(std::nullopt), (std::vector<fs::path>{"C:\\Windows\\Fonts"}));
  EXPECT_EQ(font_dirs("D:\\Win"), (std::vector<fs::path>{fs::path("D:\\Win") / "Fonts", "C:\\Windows\\Fonts"}));
  // Set but empty: a folder relative to the working directory.
  EXPECT_EQ(font_dirs(""), (std::vector<fs::path>{fs::path("") / "Fonts", "C:\\Windows\\Fonts"}));

  ::setenv("WINDIR", "\xff\xfe", 1);  // not valid UTF-8: counts as unset
  EXPECT_EQ(system_font_search().dirs, (std::vector<fs::path>{"C:\\Windows\\Fonts"}));
  ::setenv("WINDIR", "/w", 1);
  EXPECT_EQ(system_font_search().dirs.size(), 2u);
  ::unsetenv("WINDIR");
  EXPECT_EQ(system_font_search().dirs.size(), 1u);
}

// A search whose folders hold copies of the system's DejaVu faces under
// Windows names.
struct InstallCase {
  bool ui;
  bool mono;
  std::string summary;
};

class InstallFonts : public ::testing::TestWithParam<InstallCase> {};

TEST_P(InstallFonts, SummaryAtlasSizesAndSymbols) {
  const auto& c = GetParam();
  TempDir t;
  if (c.ui) write_file(t / "segoeui.ttf", read_file(kDejaVuSans));
  if (c.mono) write_file(t / "consola.ttf", read_file(kDejaVuMono));
  FontSearch s;
  s.dirs = {t.path()};
  s.proportional_names = {"segoeui.ttf"};
  s.monospace_names = {"consola.ttf"};

  nebu::testing::FakeGui gui;
  EXPECT_EQ(install_fonts(gui.imgui(), s), c.summary);
  gui.build_fonts();
  // Every size the window uses has a font of its own at exactly that size.
  for (auto [family, sizes] : {std::pair{FontFamily::Proportional, std::span<const float>(kProportionalSizes)},
                               std::pair{FontFamily::Monospace, std::span<const float>(kMonospaceSizes)}}) {
    std::set<ImFont*> seen;
    for (float size : sizes) {
      ImFont* f = font_at(family, size);
      ASSERT_NE(f, nullptr);
      EXPECT_FLOAT_EQ(f->FontSize, size);
      seen.insert(f);
      const bool has_face = family == FontFamily::Proportional ? c.ui : c.mono;
      if (has_face) {
        for (char32_t ch : kWindowSymbols)
          EXPECT_NE(f->FindGlyphNoFallback(static_cast<ImWchar>(ch)), nullptr) << "U+" << std::hex << int(ch);
      }
      EXPECT_NE(f->FindGlyphNoFallback('A'), nullptr);
    }
    EXPECT_EQ(seen.size(), sizes.size());
  }
  // A size that is not listed gets the nearest font; the default is the body
  // style.
  EXPECT_FLOAT_EQ(font_at(FontFamily::Proportional, 13.4f)->FontSize, 13.5f);
  EXPECT_EQ(ImGui::GetIO().FontDefault, text_style_font(TextStyle::Body));
  EXPECT_FLOAT_EQ(text_style_font(TextStyle::Title)->FontSize, 22.0f);
  EXPECT_FLOAT_EQ(text_style_font(TextStyle::Token)->FontSize, 15.0f);
  // The atlas stays within the texture sizes every renderer takes.
  EXPECT_LE(gui.atlas_width, 4096);
  EXPECT_LE(gui.atlas_height, 4096);
}

INSTANTIATE_TEST_SUITE_P(Cases, InstallFonts,
                         ::testing::Values(InstallCase{true, true, "segoeui.ttf + consola.ttf"},
                                           InstallCase{true, false, "segoeui.ttf"},
                                           InstallCase{false, true, "consola.ttf"},
                                           InstallCase{false, false, "built-in (no system font found)"}));

constexpr const char* kLiberationSans = "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf";
constexpr const char* kLiberationMono = "/usr/share/fonts/truetype/liberation2/LiberationMono-Regular.ttf";

// Liberation Sans as the found proportional face with DejaVu Sans further
// down the list; DejaVu Sans Mono as the found monospace face with Liberation
// Mono further down. Either part can be left out.
FontSearch layered_search(const fs::path& dir, bool with_fallbacks) {
  write_file(dir / "segoeui.ttf", read_file(kLiberationSans));
  write_file(dir / "consola.ttf", read_file(kDejaVuMono));
  FontSearch s;
  s.dirs = {dir};
  s.proportional_names = {"segoeui.ttf"};
  s.monospace_names = {"consola.ttf"};
  if (with_fallbacks) {
    s.proportional_paths = {kDejaVuSans};
    s.monospace_paths = {kLiberationMono};
  }
  return s;
}

TEST(FontFaces, EveryGlyphOfTheListedFacesDrawsFromTheFirstFaceThatHasIt) {
  TempDir t;
  nebu::testing::FakeGui gui;
  EXPECT_EQ(install_fonts(gui.imgui(), layered_search(t.path(), true)), "segoeui.ttf + consola.ttf");
  {
    // Another window's fonts, installed and built meanwhile, leave the first
    // atlas' glyph lists as they were.
    nebu::testing::FakeGui other;
    install_fonts(other.imgui(), FontSearch{});
    other.build_fonts();
  }
  ImGui::SetCurrentContext(gui.imgui());
  gui.build_fonts();
  EXPECT_LE(gui.atlas_width, 4096);
  EXPECT_LE(gui.atlas_height, 4096);

  // At the sizes of text from outside.
  struct Case {
    const char* what;
    char32_t ch;
    bool drawn;
  } cases[] = {
      {"Cyrillic", U'\u0414', true},
      {"Greek with tonos", U'\u03ad', true},
      {"Vietnamese", U'\u1ec5', true},
      {"Armenian: not in Liberation Sans, in DejaVu Sans", U'\u0531', true},
      {"Hebrew: not in DejaVu Sans Mono, in Liberation Mono", U'\u05d3', true},
      {"Georgian capital: in DejaVu Sans alone, also for monospace text", U'\u10a1', true},
      {"Han: in no listed face", U'\u5f20', false},
  };
  for (auto [family, sizes] : {std::pair{FontFamily::Proportional, std::span<const float>(kProportionalSizes)},
                               std::pair{FontFamily::Monospace, std::span<const float>(kMonospaceSizes)}}) {
    for (float size : sizes) {
      ImFont* f = font_at(family, size);
      SCOPED_TRACE(f->GetDebugName());
      const bool own_words_only = std::ranges::count(kOwnWordsOnlySizes, size) > 0;
      for (const auto& c : cases)
        EXPECT_EQ(f->FindGlyphNoFallback(static_cast<ImWchar>(c.ch)) != nullptr, c.drawn && !own_words_only)
            << c.what;
      for (char32_t ch : kWindowSymbols) EXPECT_NE(f->FindGlyphNoFallback(static_cast<ImWchar>(ch)), nullptr);
      // What no face has shows the replacement mark.
      EXPECT_EQ(f->FallbackChar, 0xFFFD);
    }
  }

  // A glyph that several faces have comes from the first of them: it is as
  // wide as with the first face alone, and unlike the second face's.
  auto advances = [](const FontSearch& s) {
    nebu::testing::FakeGui g;
    install_fonts(g.imgui(), s);
    g.build_fonts();
    ImFont* f = font_at(FontFamily::Proportional, 13.5f);
    return std::pair{f->FindGlyph('A')->AdvanceX, f->FindGlyph(0x0414)->AdvanceX};
  };
  TempDir alone;
  FontSearch dejavu_first;
  dejavu_first.proportional_paths = {kDejaVuSans, kLiberationSans};
  ImGui::SetCurrentContext(gui.imgui());
  ImFont* layered = font_at(FontFamily::Proportional, 13.5f);
  const std::pair layered_advances{layered->FindGlyph('A')->AdvanceX, layered->FindGlyph(0x0414)->AdvanceX};
  EXPECT_EQ(layered_advances, advances(layered_search(alone.path(), false)));
  EXPECT_NE(layered_advances, advances(dejavu_first));
}

TEST(InstallSystemFonts, FindsTheDebianFallbackFaces) {
  nebu::testing::FakeGui gui;
  const std::string summary = install_system_fonts(gui.imgui());
  // fonts-dejavu-core is installed by scripts/setup.sh; Liberation Sans
  // takes precedence where its first-generation package is installed.
  EXPECT_TRUE(summary == "DejaVuSans.ttf + DejaVuSansMono.ttf" ||
              summary == "LiberationSans-Regular.ttf + DejaVuSansMono.ttf")
      << summary;
}

}  // namespace
}  // namespace nebu::app
