#pragma once
// The pieces of the three panels (app/panels.hpp holds what the app calls):
// the main panel's cards and rows, the help section, the repair row with its
// workers, and the activity row and log tail. All run on the window thread
// except the two workers, which run on threads of their own.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "app/app.hpp"
#include "app/gui.hpp"
#include "app/panels/help_cards.hpp"
#include "fonts/style.hpp"
#include "logging/log_buffer.hpp"
#include "status/status.hpp"

namespace nebu::app {

// Main panel.
void show_status_cards(bool dark, const customer::SessionStatus& status, const TunnelCounters& counters);
void show_phone_card(bool dark, const customer::SessionStatus& status);
void show_relay_card(bool dark, const customer::SessionStatus& status, const TunnelCounters& counters);
void show_token_card(CustomerApp& app, Gui& gui, bool dark, const customer::SessionStatus& status);
void show_start_stop_row(CustomerApp& app, bool dark, const customer::SessionStatus& status);

// Help section: the card with the repair row, Details and the idle hint.
void show_help_section(CustomerApp& app, bool dark, const customer::SessionStatus& status);
void show_help_card(const HelpCard& card, const Palette& palette);
void show_details(const CustomerApp& app, const customer::SessionStatus& status, const Palette& palette);

// The help card's frame: the palette's amber made translucent.
Frame help_card_frame(bool dark);
// A colour's premultiplied form (rounded per channel).
Color premultiplied(Color c);
// `c` with its premultiplied channels, alpha included, scaled by `factor`
// and rounded, given back in ImGui's straight form so that drawing it blends
// as those premultiplied bytes.
Color translucent(Color c, float factor);

// Repair row and its workers.
void show_fix_row(CustomerApp& app, const customer::SessionStatus& status, Color muted);
// Restarts ADB on `port` (or a fallback) and leaves the result in
// adb_message; adb_state becomes running when a server runs.
void fix_adb_worker(std::filesystem::path adb, std::uint16_t port, std::shared_ptr<customer::SharedStatus> status);
// Fetches the USB driver package into `folder` and leaves the result in
// adb_message.
void usb_driver_worker(std::filesystem::path folder, std::shared_ptr<customer::SharedStatus> status);

// Activity panel.
void show_activity_panel(CustomerApp& app, Gui& gui, const Palette& palette);
void show_log_tail(std::span<const logging::LogEntry> log_tail, const Palette& palette);

}  // namespace nebu::app
