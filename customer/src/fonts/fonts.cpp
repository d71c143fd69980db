#include "fonts/fonts.hpp"

#include <imgui.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "logging/utf8.hpp"
#include "platform/platform.hpp"

namespace nebu::app {

namespace {

// Latin-1 and Latin Extended-A cover names and log lines; the rest are the
// punctuation, arrows and signs of the window's texts, and U+FFFD, which the
// log capture puts in place of broken UTF-8.
constexpr ImWchar kGlyphRanges[] = {
    0x0020, 0x017F,  // Basic Latin, Latin-1, Latin Extended-A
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

// One font per size: the face (when found) with the built-in face merged
// behind it, else the built-in face alone.
void add_family(ImFontAtlas* atlas, FontFamily family, const std::vector<std::uint8_t>* face) {
  void* shared = nullptr;
  if (face) {
    shared = IM_ALLOC(face->size());
    std::memcpy(shared, face->data(), face->size());
  }
  bool owner_added = false;
  for (float size : family_sizes(family)) {
    if (face) {
      ImFontConfig cfg;
      cfg.FontDataOwnedByAtlas = !owner_added;  // freed once, with the atlas
      cfg.OversampleH = kOversampleH;
      set_name(cfg, family, size);
      atlas->AddFontFromMemoryTTF(shared, static_cast<int>(face->size()), size, &cfg, kGlyphRanges);
      owner_added = true;
      ImFontConfig merge;
      merge.MergeMode = true;
      merge.SizePixels = size;
      merge.OversampleH = kOversampleH;
      atlas->AddFontDefault(&merge);
    } else {
      ImFontConfig cfg;
      cfg.SizePixels = size;
      atlas->AddFontDefault(&cfg);
      // AddFontDefault names the font itself; ours replaces that name.
      set_name(atlas->ConfigData.back(), family, size);
    }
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
  auto find = [&](const std::vector<std::string_view>& names, const std::vector<std::filesystem::path>& paths) {
    auto f = find_font_in_dirs(names, search.dirs);
    if (!f) f = find_font_at_paths(paths);
    return f;
  };
  auto ui = find(search.proportional_names, search.proportional_paths);
  auto mono = find(search.monospace_names, search.monospace_paths);

  ImGuiContext* prev = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(ctx);
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  atlas->Clear();
  // The body size comes first: ImGui draws with the first font until a style
  // names another.
  add_family(atlas, FontFamily::Proportional, ui ? &ui->bytes : nullptr);
  add_family(atlas, FontFamily::Monospace, mono ? &mono->bytes : nullptr);
  ImGui::GetIO().FontDefault = text_style_font(TextStyle::Body);
  ImGui::SetCurrentContext(prev);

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
