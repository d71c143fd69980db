#pragma once
// The contents of the window's three panels, called by CustomerApp::update
// once per frame inside the panels' frames (the frames, their margins and the
// central scroll area belong to the app; everything inside to these).
//
// Each draws into the current ImGui window at the cursor. They change only
// the app's theme choice (and applied_dark), its notice and the clipboard,
// and start or stop the session through CustomerApp::start and ::stop.
#include "app/app.hpp"
#include "app/gui.hpp"
#include "fonts/style.hpp"
#include "status/status.hpp"

namespace nebu::app {

// Top panel: the header row (logo, title, theme button, version).
void show_header(CustomerApp& app, Gui& gui, const Palette& palette);

// Bottom panel: the activity row, then the log tail in a scroll area that
// fills the rest of the panel.
void show_bottom_panel(CustomerApp& app, Gui& gui, const Palette& palette);

// Central panel, inside its vertical scroll area: cards, Start/Stop, notice,
// last error and the help section, from this frame's copies.
void show_main_panel(CustomerApp& app, Gui& gui, bool dark, const customer::SessionStatus& status,
                     const TunnelCounters& counters);

}  // namespace nebu::app
