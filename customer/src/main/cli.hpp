#pragma once
// The command line of the normal and the doctor start: the options, the
// renderer choice and the usage text.
//
// Each argument is split at its first "=" into a name and a value; names
// match exactly (case matters). Flags ignore a value after "="; `--renderer`
// takes the text after "=" (possibly empty) or else the next argument,
// whatever it is. The first failure ends the parse. The watchdog child's
// "--startup-watchdog" is recognised by `main` before this parse, and only in
// the first position; anywhere else it is an unknown argument.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "product/launch_options.hpp"
#include "rt/result.hpp"

namespace nebu::app {

struct CliOptions {
  std::optional<std::string> renderer;  // the last --renderer value, as given
  bool doctor = false;
  bool console = false;
  bool help = false;
  bool version = false;
  bool autostart = false;
};

// `args` are the arguments after the program path. The error is the text
// printed above the usage text.
rt::Result<CliOptions, std::string> parse_cli(std::span<const std::string> args);

// The 17 lines of the usage text, without a line feed after the last.
const std::string& usage_text();

struct RendererSelection {
  RendererChoice choice = RendererChoice::Auto;
  std::string label;  // renderer_label of the option value
};

// No value: Auto. Otherwise the value, trimmed and with its ASCII letters
// lower-cased, must name a renderer; the error is the unknown-renderer text.
rt::Result<RendererSelection, std::string> choose_renderer(const std::optional<std::string>& value);

// What the doctor report shows for the choice: "auto (sdlr -> ogl3)", or the
// value exactly as typed followed by " (pinned)".
std::string renderer_label(const std::optional<std::string>& value);

}  // namespace nebu::app
