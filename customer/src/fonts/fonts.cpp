#include "fonts/fonts.hpp"

#include <imgui.h>
#include <stb_truetype.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>

#include "logging/utf8.hpp"
#include "platform/platform.hpp"

namespace nebu::app {

namespace {

// The code points asked of every face for the sizes that draw text from
// outside (user and folder names, phone models, messages, log lines): the
// letters, marks and punctuation of the scripts the listed faces write, and
// the window's own signs. Each face gives only those it has and no face
// before it has. Symbols (maths, box drawing, dingbats, Braille), phonetics,
// polytonic Greek and the rarer Latin and Cyrillic extensions stay out: each
// costs glyphs at every size and build time with them. Han and the other East
// Asian scripts are in no listed face. U+FFFD is the mark ImGui draws for a
// character that no face has.
constexpr ImWchar kAnyTextRanges[] = {
    0x0020, 0x007E,  // Basic Latin
    0x00A0, 0x024F,  // Latin-1, Latin Extended-A and -B
    0x02B0, 0x036F,  // modifier letters (apostrophes, spacing accents), combining marks
    0x0370, 0x03FF,  // Greek
    0x0400, 0x052F,  // Cyrillic and its supplement
    0x0530, 0x058F,  // Armenian
    0x0590, 0x06FF,  // Hebrew, Arabic
    0x0E00, 0x0EFF,  // Thai, Lao
    0x10A0, 0x10FF,  // Georgian
    0x1E00, 0x1EFF,  // Latin Extended Additional (Vietnamese)
    0x2000, 0x206F,  // general punctuation
    0x20A0, 0x20CF,  // currency signs
    0x2100, 0x214F,  // letterlike signs (numero, trade mark)
    0x2190, 0x2199,  // arrows
    0x2212, 0x2212,  // minus
    0x2264, 0x2265,  // less-or-equal, greater-or-equal
    0x2C60, 0x2C7F,  // Latin Extended-C
    0xFB00, 0xFB06,  // Latin ligatures
    0xFFFD, 0xFFFD,  // replacement character
    0,
};

// The fonts of the sizes that draw only the window's own words carry Latin-1,
// Latin Extended-A and those words' punctuation, arrows and signs.
constexpr ImWchar kOwnWordsRanges[] = {
    0x0020, 0x007E,  // Basic Latin
    0x00A0, 0x017F,  // Latin-1, Latin Extended-A
    0x2010, 0x2027,  // dashes, quotes, bullet, ellipsis
    0x2030, 0x203A,  // per mille, primes, angle quotes
    0x2190, 0x2199,  // arrows
    0x2212, 0x2212,  // minus
    0x2264, 0x2265,  // less-or-equal, greater-or-equal
    0xFFFD, 0xFFFD,  // replacement character
    0,
};

// Two samples across, one down: sharp enough at these sizes and keeps the
// atlas of thirteen fonts within 2048 pixels wide.
constexpr int kOversampleH = 2;

constexpr std::string_view kProportionalNames[] = {"SegUIVar.ttf", "segoeui.ttf", "segoeuib.ttf",
                                                   "tahoma.ttf",   "arial.ttf",   "ms_sans_serif.ttf"};
constexpr std::string_view kMonospaceNames[] = {"consola.ttf", "cascadiamono.ttf", "courier.ttf"};
constexpr const char* kProportionalPaths[] = {"/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
                                              "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"};
constexpr const char* kMonospacePaths[] = {"/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
                                           "/usr/share/fonts/truetype/liberation/LiberationMono-Regular.ttf"};

// Font names carry the family and the size, so that a font can be found
// again in the atlas ("proportional 13.5").
const char* family_tag(FontFamily f) { return f == FontFamily::Proportional ? "proportional" : "monospace"; }

std::span<const float> family_sizes(FontFamily f) {
  if (f == FontFamily::Proportional) return kProportionalSizes;
  return kMonospaceSizes;
}

std::optional<std::vector<std::uint8_t>> read_font_file(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  std::uint8_t buf[64 * 1024];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  const bool failed = std::ferror(f) != 0;  // a folder opens, and then fails to read
  std::fclose(f);
  if (failed || bytes.size() <= kMinFontFileBytes) return std::nullopt;
  return bytes;
}

void set_name(ImFontConfig& cfg, FontFamily family, float size) {
  std::snprintf(cfg.Name, sizeof cfg.Name, "%s %g", family_tag(family), static_cast<double>(size));
}

// One face's bytes, handed to the atlas once for all the fonts that use it.
struct Face {
  void* data = nullptr;  // IM_ALLOC'ed; the atlas frees it once it owns it
  int size = 0;
  bool handed_over = false;
  stbtt_fontinfo info{};

  explicit Face(const std::vector<std::uint8_t>& bytes) : size(static_cast<int>(bytes.size())) {
    data = IM_ALLOC(bytes.size());
    std::memcpy(data, bytes.data(), bytes.size());
  }
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;
  ~Face() {
    if (!handed_over) IM_FREE(data);
  }
  // False for a file that is no font stb_truetype can read (ImGui would
  // fail the whole atlas on it).
  bool parse() {
    const auto* bytes = static_cast<const unsigned char*>(data);
    const int offset = stbtt_GetFontOffsetForIndex(bytes, 0);
    return offset >= 0 && stbtt_InitFont(&info, bytes, offset) != 0;
  }
};

// ImGui reads a font's glyph ranges whenever it builds the atlas, which may
// be again after this call; the ranges are kept for the process, each
// distinct list once (a few hundred bytes per face and family).
const ImWchar* keep_ranges(std::vector<ImWchar> ranges) {
  static std::mutex m;
  static std::set<std::vector<ImWchar>> kept;
  std::lock_guard lk(m);
  return kept.insert(std::move(ranges)).first->data();
}

// The code points of `wanted` that `face` has and that are not yet
// `covered`, as ImGui glyph ranges (empty when there are none); marks them
// covered.
std::vector<ImWchar> new_ranges(const Face& face, const ImWchar* wanted, std::vector<bool>& covered) {
  std::vector<ImWchar> ranges;
  for (const ImWchar* r = wanted; r[0]; r += 2) {
    for (unsigned cp = r[0]; cp <= r[1]; ++cp) {
      if (covered[cp] || stbtt_FindGlyphIndex(&face.info, static_cast<int>(cp)) == 0) continue;
      covered[cp] = true;
      if (!ranges.empty() && ranges.back() + 1u == cp)
        ranges.back() = static_cast<ImWchar>(cp);
      else
        ranges.insert(ranges.end(), {static_cast<ImWchar>(cp), static_cast<ImWchar>(cp)});
    }
  }
  if (!ranges.empty()) ranges.push_back(0);
  return ranges;
}

using Layers = std::vector<std::pair<Face*, const ImWchar*>>;

// Which face draws which of `wanted`, in the order of `faces`.
Layers layers_for(std::span<Face* const> faces, const ImWchar* wanted) {
  std::vector<bool> covered(0x10000, false);
  Layers layers;
  for (Face* face : faces) {
    auto ranges = new_ranges(*face, wanted, covered);
    if (!ranges.empty()) layers.emplace_back(face, keep_ranges(std::move(ranges)));
  }
  return layers;
}

bool own_words_only(float size) {
  return std::find(std::begin(kOwnWordsOnlySizes), std::end(kOwnWordsOnlySizes), size) != std::end(kOwnWordsOnlySizes);
}

// One font per size, from `faces` in order: each glyph from the first face
// that has it, then ImGui's built-in face behind them (or in front, when the
// family has no face of its own, `own_faces` being 0).
void add_family(ImFontAtlas* atlas, FontFamily family, std::span<Face* const> faces, std::size_t own_faces) {
  const Layers any_text = layers_for(faces, kAnyTextRanges);
  const Layers own_words = layers_for(faces, kOwnWordsRanges);

  for (float size : family_sizes(family)) {
    const Layers& layers = own_words_only(size) ? own_words : any_text;
    const bool built_in_first = own_faces == 0 || layers.empty() || layers.front().first != faces.front();
    bool first = true;
    auto add_built_in = [&] {
      ImFontConfig cfg;
      cfg.SizePixels = size;
      cfg.MergeMode = !first;
      if (!first) cfg.OversampleH = kOversampleH;
      atlas->AddFontDefault(&cfg);
      // AddFontDefault names the font itself; ours replaces that name.
      if (first) set_name(atlas->ConfigData.back(), family, size);
      first = false;
    };
    if (built_in_first) add_built_in();
    for (auto [face, ranges] : layers) {
      ImFontConfig cfg;
      cfg.FontDataOwnedByAtlas = !face->handed_over;  // freed once, with the atlas
      face->handed_over = true;
      cfg.OversampleH = kOversampleH;
      cfg.MergeMode = !first;
      if (first) set_name(cfg, family, size);
      atlas->AddFontFromMemoryTTF(face->data, face->size, size, &cfg, ranges);
      first = false;
    }
    if (!built_in_first) add_built_in();
  }
}

bool name_matches(const ImFontConfig& cfg, FontFamily family) {
  const char* tag = family_tag(family);
  std::size_t n = std::strlen(tag);
  return std::strncmp(cfg.Name, tag, n) == 0 && cfg.Name[n] == ' ';
}

}  // namespace

TextStyleDef text_style_def(TextStyle style) {
  switch (style) {
    case TextStyle::Small:
      return {11.5f, FontFamily::Proportional};
    case TextStyle::Body:
    case TextStyle::Button:
      return {13.5f, FontFamily::Proportional};
    case TextStyle::Heading:
      return {18.0f, FontFamily::Proportional};
    case TextStyle::Monospace:
      return {12.0f, FontFamily::Monospace};
    case TextStyle::Title:
      return {22.0f, FontFamily::Proportional};
    case TextStyle::Token:
      return {15.0f, FontFamily::Monospace};
  }
  return {13.5f, FontFamily::Proportional};
}

std::optional<FoundFont> find_font_in_dirs(std::span<const std::string_view> names,
                                           std::span<const std::filesystem::path> dirs) {
  for (const auto& dir : dirs) {
    for (auto name : names) {
      if (auto bytes = read_font_file(dir / std::filesystem::path(name)))
        return FoundFont{std::string(name), std::move(*bytes)};
    }
  }
  return std::nullopt;
}

std::optional<FoundFont> find_font_at_paths(std::span<const std::filesystem::path> paths) {
  for (const auto& path : paths) {
    if (auto bytes = read_font_file(path)) {
      std::string name = path.filename().string();
      if (name.empty()) name = "font";
      return FoundFont{std::move(name), std::move(*bytes)};
    }
  }
  return std::nullopt;
}

std::vector<std::filesystem::path> font_dirs(const std::optional<std::string>& windir) {
  std::vector<std::filesystem::path> dirs;
  if (windir) dirs.push_back(std::filesystem::path(*windir) / "Fonts");
  dirs.emplace_back("C:\\Windows\\Fonts");
  return dirs;
}

FontSearch system_font_search() {
  std::optional<std::string> windir;
  if (auto v = platform::get_env("WINDIR"); v && logging::is_valid_utf8(*v)) windir = std::move(v);
  FontSearch s;
  s.dirs = font_dirs(windir);
  s.proportional_names.assign(std::begin(kProportionalNames), std::end(kProportionalNames));
  s.proportional_paths.assign(std::begin(kProportionalPaths), std::end(kProportionalPaths));
  s.monospace_names.assign(std::begin(kMonospaceNames), std::end(kMonospaceNames));
  s.monospace_paths.assign(std::begin(kMonospacePaths), std::end(kMonospacePaths));
  return s;
}

std::string install_fonts(ImGuiContext* ctx, const FontSearch& search) {
  // Every usable file of a list, in the order of the search; the first is the
  // found face that the summary names.
  auto find_all = [&](const std::vector<std::string_view>& names, const std::vector<std::filesystem::path>& paths) {
    std::vector<FoundFont> found;
    for (const auto& dir : search.dirs)
      for (auto name : names)
        if (auto f = find_font_in_dirs(std::span(&name, 1), std::span(&dir, 1))) found.push_back(std::move(*f));
    for (const auto& path : paths)
      if (auto f = find_font_at_paths(std::span(&path, 1))) found.push_back(std::move(*f));
    return found;
  };
  const auto ui_found = find_all(search.proportional_names, search.proportional_paths);
  const auto mono_found = find_all(search.monospace_names, search.monospace_paths);

  std::vector<std::unique_ptr<Face>> ui_faces, mono_faces;
  auto load = [](const std::vector<FoundFont>& found, std::vector<std::unique_ptr<Face>>& faces) {
    for (const auto& f : found) {
      auto face = std::make_unique<Face>(f.bytes);
      if (face->parse()) faces.push_back(std::move(face));
    }
  };
  load(ui_found, ui_faces);
  load(mono_found, mono_faces);
  std::vector<Face*> ui_order, mono_order;
  for (auto& f : ui_faces) ui_order.push_back(f.get());
  // Monospace text (the log) draws what its faces lack from the proportional
  // ones rather than as the replacement mark.
  for (auto& f : mono_faces) mono_order.push_back(f.get());
  mono_order.insert(mono_order.end(), ui_order.begin(), ui_order.end());

  ImGuiContext* prev = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(ctx);
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  atlas->Clear();
  // As high as the glyphs need: rounding up to a power of two would double
  // a texture just past one. Every renderer here takes such a texture.
  atlas->Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
  // The body size comes first: ImGui draws with the first font until a style
  // names another.
  add_family(atlas, FontFamily::Proportional, ui_order, ui_faces.size());
  add_family(atlas, FontFamily::Monospace, mono_order, mono_faces.size());
  ImGui::GetIO().FontDefault = text_style_font(TextStyle::Body);
  ImGui::SetCurrentContext(prev);

  const FoundFont* ui = ui_found.empty() ? nullptr : &ui_found.front();
  const FoundFont* mono = mono_found.empty() ? nullptr : &mono_found.front();
  if (!ui && !mono) return std::string(kBuiltInFontSummary);
  if (ui && mono) return ui->name + " + " + mono->name;
  return ui ? ui->name : mono->name;
}

std::string install_system_fonts(ImGuiContext* ctx) { return install_fonts(ctx, system_font_search()); }

ImFont* font_at(FontFamily family, float size) {
  ImGuiIO& io = ImGui::GetIO();
  // The atlas' input configurations name the fonts before and after the
  // atlas is built (an ImFont learns its size only at the build).
  ImFont* best = nullptr;
  float best_diff = 0;
  for (const ImFontConfig& cfg : io.Fonts->ConfigData) {
    if (cfg.MergeMode || !name_matches(cfg, family)) continue;
    float d = std::fabs(cfg.SizePixels - size);
    if (!best || d < best_diff) {
      best = cfg.DstFont;
      best_diff = d;
    }
  }
  if (best) return best;
  return io.FontDefault ? io.FontDefault : (io.Fonts->Fonts.empty() ? nullptr : io.Fonts->Fonts[0]);
}

ImFont* text_style_font(TextStyle style) {
  const auto def = text_style_def(style);
  return font_at(def.family, def.size);
}

}  // namespace nebu::app
