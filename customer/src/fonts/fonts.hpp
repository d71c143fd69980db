#pragma once
// The window's fonts: a system face ahead of ImGui's built-in one in each of
// the two families (proportional "nebu-ui", monospace "nebu-mono"), and the
// text styles that name a family and a size.
//
// ImGui draws each text size from a font rasterised at that size, and the
// atlas is built before the first frame, so every size the window uses is
// installed up front (kProportionalSizes, kMonospaceSizes) and looked up with
// `font_at` or `text_style_font`. Each installed font layers the faces of its
// family's list that exist, the found face first: a glyph comes from the
// first face that has it (monospace text takes what its faces lack from the
// proportional ones), and ImGui's built-in face lies behind them all; a
// family without a system face of its own has the built-in face in front.
//
// Fonts are added from memory, never with AddFontFromFileTTF (ImGui 1.86
// aborts on a missing file); the bytes of each face are owned by the atlas
// once, shared by its sizes; the glyph ranges are kept for the process.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct ImFont;
struct ImGuiContext;

namespace nebu::app {

enum class FontFamily : std::uint8_t { Proportional = 0, Monospace = 1 };

// The toolkit's five standard text styles and the two named ones.
enum class TextStyle : std::uint8_t { Small, Body, Button, Heading, Monospace, Title, Token };

struct TextStyleDef {
  float size;  // points
  FontFamily family;
};
TextStyleDef text_style_def(TextStyle style);

// Every text size the window draws, in points. A size asked of `font_at` that
// is not listed gets the nearest listed one.
inline constexpr float kProportionalSizes[] = {10.5f, 11.0f, 11.5f, 12.0f, 12.5f, 13.0f, 13.5f, 14.0f, 18.0f, 22.0f};
inline constexpr float kMonospaceSizes[] = {11.5f, 12.0f, 15.0f};
// The sizes at which the window draws only its own words (the product name,
// button labels, card titles, fixed notes). Their fonts carry Latin and the
// window's signs alone, which keeps the atlas to about half; the fonts of
// every other size carry every script the faces hold. Text from outside
// (names, folders, phone models, messages, the log) is drawn at one of those.
inline constexpr float kOwnWordsOnlySizes[] = {10.5f, 12.5f, 13.0f, 14.0f, 22.0f};

struct FoundFont {
  std::string name;  // the file name
  std::vector<std::uint8_t> bytes;
};

// A font file counts only when it is larger than this (a stub or a cut copy
// is smaller than any real face).
inline constexpr std::uintmax_t kMinFontFileBytes = 1024;

// The first readable file of more than 1024 bytes among `names` in `dirs`:
// every name in the first folder, in list order, then in the next folder.
std::optional<FoundFont> find_font_in_dirs(std::span<const std::string_view> names,
                                           std::span<const std::filesystem::path> dirs);

// The first readable file of more than 1024 bytes among `paths`, named by the
// last component of its path ("font" when it has none).
std::optional<FoundFont> find_font_at_paths(std::span<const std::filesystem::path> paths);

// WINDIR\Fonts when `windir` is set (an empty value is used as it is), then
// always C:\Windows\Fonts.
std::vector<std::filesystem::path> font_dirs(const std::optional<std::string>& windir);

// Where the faces are looked for.
struct FontSearch {
  std::vector<std::filesystem::path> dirs;
  std::vector<std::string_view> proportional_names;
  std::vector<std::filesystem::path> proportional_paths;
  std::vector<std::string_view> monospace_names;
  std::vector<std::filesystem::path> monospace_paths;
};
// The program's lists, with the folders of the current WINDIR (unset or not
// valid UTF-8 counts as absent).
FontSearch system_font_search();

// The summary when no face was found.
inline constexpr std::string_view kBuiltInFontSummary = "built-in (no system font found)";

// Installs the fonts of `search` into the context's atlas (which must not be
// built yet) and returns the summary: the found file names joined by " + ",
// the proportional one first, or kBuiltInFontSummary.
std::string install_fonts(ImGuiContext* ctx, const FontSearch& search);
// install_fonts with system_font_search().
std::string install_system_fonts(ImGuiContext* ctx);

// The installed font of the family nearest to `size`, in the current
// context; ImGui's default font when none of the family is installed.
ImFont* font_at(FontFamily family, float size);
ImFont* text_style_font(TextStyle style);

// The characters beyond ASCII that the window's own texts use; every
// installed font carries them (with Latin-1 and Latin Extended-A) when a
// face has them.
inline constexpr std::u32string_view kWindowSymbols = U"\u2014\u2026\u2192\u2191\u2193\u201c\u201d\u2019\u00b7";

}  // namespace nebu::app
