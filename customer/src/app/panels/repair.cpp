// The repair row and its two workers. A click starts one detached thread, so
// the window never waits on ADB or PowerShell; the worker's only result is
// the line it leaves in the status's adb_message (and adb_state after a
// restart that left a server running).
#include <algorithm>
#include <optional>
#include <thread>

#include <imgui.h>

#include "adb/adb.hpp"
#include "adb/carried.hpp"
#include "app/app.hpp"
#include "app/panels.hpp"
#include "app/panels/draw.hpp"
#include "app/panels/repair_model.hpp"
#include "app/panels/sections.hpp"
#include "driver/usb_driver.hpp"
#include "rt/panic.hpp"

namespace nebu::app {

namespace {

// A worker's entry: an exception that escapes it is a fatal error of that
// thread, reported through the process-wide hook; the window goes on.
template <class F>
void start_worker(F body) {
  std::thread([body = std::move(body)]() mutable {
    try {
      body();
    } catch (...) {
      rt::report_fatal(rt::describe_exception(std::current_exception()));
    }
  }).detach();
}

}  // namespace

void fix_adb_worker(std::filesystem::path adb, std::uint16_t port, std::shared_ptr<customer::SharedStatus> status) {
  auto outcome = customer::restart_adb(adb, port);
  auto text = fix_result_text(std::move(outcome.message), customer::usb_driver_missing(outcome.problem_ids));
  status->update([&](SessionStatus& s) {
    s.adb_message = std::move(text);
    if (outcome.port) s.adb_state = customer::AdbState::running;
  });
}

void usb_driver_worker(std::filesystem::path folder, std::shared_ptr<customer::SharedStatus> status) {
  auto text = driver_result_text(customer::download_usb_driver(folder));
  status->update([&](SessionStatus& s) { s.adb_message = std::move(text); });
}

void show_fix_row(CustomerApp& app, const SessionStatus& status, Color muted) {
  constexpr std::string_view kNote = "Fix = no admin · driver = 1 UAC/Windows Update";
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec2 fix_min(92, 30), driver_min(122, 30);
  const float row_h = std::max(fix_min.y, kMinInteractSize.y);
  const bool dark = app.dark;

  float fix_w, driver_w, note_w;
  {
    ScopedFont font(12.5f);
    fix_w = button_width("Fix now", fix_min.x);
    driver_w = button_width("Get USB driver", driver_min.x);
  }
  {
    ScopedFont font(10.5f);
    note_w = text_width(kNote);
  }
  const float room = ImGui::GetContentRegionAvail().x;
  const float right = ImGui::GetCursorScreenPos().x + room;
  // On one line the note is centred on the buttons; a narrower window wraps
  // the row, an item that does not fit after the previous one starting the
  // next line.
  const bool one_line = fix_w + style.ItemSpacing.x + driver_w + style.ItemSpacing.x + note_w <= room;
  std::optional<Row> row;
  if (one_line) row.emplace(row_h);
  auto next_item = [&](float width) {
    if (one_line || ImGui::GetItemRectMax().x + style.ItemSpacing.x + width <= right) ImGui::SameLine();
  };

  {
    ScopedFont font(12.5f);
    if (state_button(dark, "Fix now", fix_min)) {
      auto click = fix_now_click(status, customer::carried::adb_name());
      app.set_notice(std::string(click.notice));
      if (click.adb) {
        start_worker([adb = *click.adb, port = app.settings.adb_port, shared = app.shared_status]() mutable {
          fix_adb_worker(std::move(adb), port, std::move(shared));
        });
      }
    }
    hover_text("Restart ADB on a free port and check drivers");

    next_item(driver_w);
    if (state_button(dark, "Get USB driver", driver_min)) {
      app.set_notice(std::string(kDriverStartedNotice));
      start_worker([folder = usb_driver_dir(app.logs_dir), shared = app.shared_status]() mutable {
        usb_driver_worker(std::move(folder), std::move(shared));
      });
    }
    hover_text("Download the signed driver package (on demand)");
  }

  ScopedFont font(10.5f);
  next_item(note_w);
  if (row) row->centre(line_height());
  label(kNote, muted, false);
}

}  // namespace nebu::app
