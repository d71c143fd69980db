/*
 * Turns the arguments into a CliOptions and, as a separate step, the renderer text into a choice.
 * parse_cli stores the renderer value unchecked, so a wrong name comes to light only when
 * choose_renderer runs on it. Both hand their failure back as text and print nothing themselves.
 * The messages and the accepted names draw on the same two name constants, so a renamed renderer
 * stays consistent between them.
 */
#include "main/cli.hpp"

#include <array>

#include "config/utf8.hpp"

namespace nebu::app {

namespace {

std::string renderer_needs_text() {
  std::string s = "--renderer needs ";
  s += kGpuRendererName;
  s += " or ";
  s += kGlRendererName;
  return s;
}

// Only the bytes A to Z change, whatever the locale, so the bytes of a multi-byte UTF-8 character
// pass through intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

rt::Result<CliOptions, std::string> parse_cli(std::span<const std::string> args) {
  CliOptions opts;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Without "=" this is npos, and substr(0, npos) below yields the whole argument. With
    // "--renderer=a=b" the name is "--renderer" and the value "a=b".
    const std::size_t eq = arg.find('=');
    const std::string_view name = arg.substr(0, eq);
    const bool has_value = eq != std::string_view::npos;

    if (name == "-h" || name == "--help") {
      opts.help = true;
    } else if (name == "-V" || name == "--version") {
      opts.version = true;
    } else if (name == "--doctor") {
      opts.doctor = true;
    } else if (name == "--console") {
      opts.console = true;
    } else if (name == "--autostart") {
      opts.autostart = true;
    } else if (name == "--renderer") {
      if (has_value) {
        opts.renderer = std::string(arg.substr(eq + 1));
      } else if (i + 1 < args.size()) {
        // The increment consumes the value, so the loop does not read it again as an option:
        // "--renderer --doctor" stores "--doctor" as the renderer and leaves doctor false.
        opts.renderer = args[++i];
      } else {
        return rt::Err(renderer_needs_text());
      }
    } else {
      return rt::Err("unknown argument: " + std::string(name));
    }
  }
  return opts;
}

const std::string& usage_text() {
  // Built once, on the first call; the static keeps the returned reference valid for later
  // callers.
  static const std::string text = [] {
    std::string renderer_line = "  --renderer <name>    ";
    renderer_line += kGpuRendererName;
    renderer_line += " (Direct3D 12, software fallback) or ";
    renderer_line += kGlRendererName;
    renderer_line += " (OpenGL)";
    // The size must match the entries: one too many does not compile, while one too few leaves an
    // empty last string and so a line feed at the end of the text.
    const std::array<std::string, 17> lines = {
        "TARNO ADB ZOLT customer app — keeps the phone's ADB reachable over a WSS tunnel.",
        "",
        "Usage:",
        "  nebu-bridge-customer [options]",
        "",
        "Options:",
        "  --doctor             print a compatibility report and exit (no window)",
        renderer_line,
        "  --console            attach the parent console; print startup errors there",
        "  --version            print the version",
        "  --help               this text",
        "",
        "Environment:",
        "  NEBU_BRIDGE_CONSOLE  same as --console",
        "  NEBU_BRIDGE_ADMIN    admin secret for the attach client",
        "",
        "Startup failure file: nebu-bridge-startup-error.txt next to the exe",
    };
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) joined += '\n';
      joined += lines[i];
    }
    return joined;
  }();
  return text;
}

rt::Result<RendererSelection, std::string> choose_renderer(const std::optional<std::string>& value) {
  if (!value) return RendererSelection{RendererChoice::Auto, renderer_label(value)};
  // Only the key used for matching is normalised, so " OpenGL " matches "opengl" while the label
  // still shows the text as typed.
  const std::string key = ascii_lower(config::utf8::trim(*value));
  if (key == "gl" || key == "opengl" || key == kGlRendererName)
    return RendererSelection{RendererChoice::OpenGl, renderer_label(value)};
  // "software" selects the same choice as "dx12"; the selection carries no separate software
  // value.
  if (key == "dx12" || key == "d3d12" || key == "software" || key == kGpuRendererName)
    return RendererSelection{RendererChoice::Gpu, renderer_label(value)};
  std::string err = "unknown renderer `" + key + "`; use `";
  err += kGpuRendererName;
  err += "` (Direct3D 12, software fallback) or `";
  err += kGlRendererName;
  err += "` (OpenGL)";
  return rt::Err(std::move(err));
}

std::string renderer_label(const std::optional<std::string>& value) {
  if (!value) {
    std::string s = "auto (";
    s += kGpuRendererName;
    s += " -> ";
    s += kGlRendererName;
    s += ')';
    return s;
  }
  return *value + " (pinned)";
}

}  // namespace nebu::app
