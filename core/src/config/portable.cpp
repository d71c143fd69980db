/*
 * Turns the portable settings file into a usable record. load reads the text, parse fills a
 * PortableConfig through a table of field readers, and normalize cleans the result; load runs
 * normalize on the defaults too, so callers get the same guarantees on every path. Problems travel
 * as a warning beside the record.
 */
#include "config/portable.hpp"

#include <fmt/format.h>

#include <array>

#include "config/files.hpp"
#include "config/utf8.hpp"

namespace nebu::config {

namespace {
// The order must follow the values of Theme: parse casts the index of the matched name, so "dark"
// at index 2 becomes Theme::Dark.
constexpr std::array<std::string_view, 3> kThemeNames = {"auto", "light", "dark"};
}  // namespace

std::string_view theme_label(Theme theme) {
  switch (theme) {
    case Theme::Auto: return "Auto";
    case Theme::Light: return "Light";
    case Theme::Dark: return "Dark";
  }
  return "Auto";
}

rt::Result<PortableConfig, JsonError> PortableConfig::parse(std::string_view text) {
  PortableConfig c;
  // No field is required, so an absent one keeps its default. The order counts as well:
  // read_struct also accepts a JSON array and assigns its elements by position, the first to
  // relay_url.
  const std::array<json::Field, 7> fields = {{
      {"relay_url", false, [&](json::Reader& r) { c.relay_url = r.read_string(); }},
      {"relay_urls", false, [&](json::Reader& r) { c.relay_urls = r.read_string_list(); }},
      {"token", false, [&](json::Reader& r) { c.token = r.read_string(); }},
      {"adb_port", false, [&](json::Reader& r) { c.adb_port = r.read_u16(); }},
      {"manage_adb", false, [&](json::Reader& r) { c.manage_adb = r.read_bool(); }},
      {"theme", false,
       [&](json::Reader& r) { c.theme = static_cast<Theme>(r.read_unit_variant(kThemeNames)); }},
      {"autostart", false, [&](json::Reader& r) { c.autostart = r.read_bool(); }},
  }};
  if (auto err = json::parse(text, [&](json::Reader& r) { r.read_struct("PortableConfig", fields); })) {
    return rt::Err(std::move(*err));
  }
  return c;
}

std::vector<std::string> filter_relay_urls(std::span<const std::string> urls) {
  std::vector<std::string> out;
  for (const auto& url : urls) {
    const std::string_view trimmed = utf8::trim(url);
    if (trimmed.empty()) continue;
    if (trimmed.find(PLACEHOLDER_RELAY_DOMAIN) != std::string_view::npos) continue;
    out.emplace_back(trimmed);
  }
  return out;
}

PortableConfig PortableConfig::normalize(PortableConfig c) {
  c.relay_url = std::string(utf8::trim(c.relay_url));
  c.token = std::string(utf8::trim(c.token));
  if (c.relay_url.empty()) c.relay_url = std::string(DEFAULT_RELAY_URL);
  std::vector<std::string> urls;
  for (auto& url : filter_relay_urls(c.relay_urls)) {
    // Blank and sample entries are already gone, so a, "", a also collapses to a. Later repeats
    // stay: a, b, a is unchanged here.
    if (!urls.empty() && urls.back() == url) continue;
    urls.push_back(std::move(url));
  }
  c.relay_urls = std::move(urls);
  if (c.adb_port == 0) c.adb_port = DEFAULT_ADB_PORT;
  return c;
}

PortableLoad PortableConfig::load(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) {
    if (text.error().not_found) return {normalize(defaults()), std::nullopt};
    return {normalize(defaults()), fmt::format("{}: {}", path.string(), text.error().message)};
  }
  auto parsed = parse(text.value());
  if (!parsed) return {normalize(defaults()), fmt::format("{}: {}", path.string(), parsed.error().to_string())};
  return {normalize(std::move(parsed.value())), std::nullopt};
}

}  // namespace nebu::config
