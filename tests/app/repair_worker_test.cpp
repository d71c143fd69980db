// The two repair workers with a fake adb and a fake PowerShell on PATH (and
// without PowerShell, as on every Linux machine): what each leaves in the
// shared status, and that it always asks for a repaint.
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "adb/adb.hpp"
#include "app/panels/repair_model.hpp"
#include "app/panels/sections.hpp"
#include "config/temp_dir.hpp"
#include "support/fake_adb.hpp"
#include "support/ports.hpp"

namespace nebu::app {
namespace {

using customer::AdbState;
using nebu::testing::FakeAdb;
using nebu::testing::TempDir;
using nebu::testing::write_file;

// PATH for one test: a folder of its own, then the system's.
class PathFolder {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // not survive the change. The system folders stay on PATH since the fake script needs sh and
  // cat.
  PathFolder() {
    if (const char* p = ::getenv("PATH")) old_ = p;
    ::setenv("PATH", (dir_ / "bin").string().append(":/usr/bin:/bin").c_str(), 1);
    std::filesystem::create_directories(dir_ / "bin");
  }
  // Runs before the members are destroyed, so PATH stops naming the folder before the folder goes.
  // An unset PATH is unset again rather than left empty.
  ~PathFolder() {
    if (old_) ::setenv("PATH", old_->c_str(), 1);
    else ::unsetenv("PATH");
  }
  // A "powershell" that prints `problem_ids` for the device query and
  // succeeds at everything else.
  void fake_powershell(const std::string& problem_ids) {
    // The ids go through a file that the script prints with cat, so their backslashes and
    // ampersands never pass through shell quoting.
    write_file(dir_ / "ids", problem_ids);
    write_file(dir_ / "bin" / "powershell",
               fmt::format("#!/bin/sh\ncase \"$*\" in *Get-PnpDevice*) cat '{}' ;; esac\nexit 0\n",
                           (dir_ / "ids").string()));
    ::chmod((dir_ / "bin" / "powershell").c_str(), 0755);
  }

 private:
  TempDir dir_;
  std::optional<std::string> old_;
};

// Each test starts from the state "external" with a known message, so a worker that changes
// either, or leaves it alone, can be told apart.
class RepairWorker : public ::testing::Test {
 protected:
  // Free ports replace the fallback ports as well as the main one, which keeps the workers away
  // from an ADB server that may really be running on the machine.
  void SetUp() override {
    saved_ports_ = customer::fallback_ports();
    auto ports = nebu::testing::free_ports(3);
    port_ = ports[0];
    customer::set_fallback_ports({ports[1], ports[2]});
    status_->set_repaint([this] { ++repaints_; });
    status_->update([](customer::SessionStatus& s) {
      s.adb_state = AdbState::external;
      s.adb_message = "external server on 127.0.0.1:5037";
    });
    // Cleared last, so that the counts in the tests cover the workers alone and not the update
    // above.
    repaints_ = 0;
  }
  // The fallback ports are shared by the whole process; left changed, they would leak into later
  // tests.
  void TearDown() override { customer::set_fallback_ports(saved_ports_); }

  std::array<std::uint16_t, 2> saved_ports_{};
  std::uint16_t port_ = 0;
  std::shared_ptr<customer::SharedStatus> status_ =
      customer::SharedStatus::create(customer::SessionStatus{}, logging::LogBuffer::create(100));
  std::atomic<int> repaints_{0};
  PathFolder path_;
  FakeAdb adb_;
};

// A device list with one phone in state "device", the state that lets a restart count as
// successful.
constexpr const char* kPhone =
    "List of devices attached\nR58N12ABC              device usb:1-1 product:r0sxx model:SM_G991B device:r0s "
    "transport_id:3\n\n";

// Of the two problem ids just the USB one leads to the driver hint. The state moves from external
// to running, with a single repaint for the whole job.
TEST_F(RepairWorker, FixWithAPhoneRestartsAdbAndNamesAMissingUsbDriver) {
  adb_.on("devices", FakeAdb::Reply(kPhone));
  path_.fake_powershell("ACPI\\PNP0A08\\0\nUSB\\VID_04E8&PID_6860\\R58N12ABC\n");
  fix_adb_worker(adb_.program(), port_, status_);
  auto s = status_->snapshot();
  EXPECT_EQ(s.adb_message,
            fmt::format("ADB restarted on port {} \u00b7 USB driver missing: click Get USB driver", port_));
  EXPECT_EQ(s.adb_state, AdbState::running);
  EXPECT_EQ(repaints_, 1);
}

// The run without PowerShell must come first, because the fake stays on PATH once it is written.
TEST_F(RepairWorker, FixWithoutPowerShellOrProblemDevicesAddsNoDriverHint) {
  adb_.on("devices", FakeAdb::Reply(kPhone));
  fix_adb_worker(adb_.program(), port_, status_);
  EXPECT_EQ(status_->snapshot().adb_message, fmt::format("ADB restarted on port {}", port_));

  path_.fake_powershell("PCI\\VEN_8086&DEV_A0F0\\3&11583659&0&A3\n");  // an error, but no USB device
  fix_adb_worker(adb_.program(), port_, status_);
  EXPECT_EQ(status_->snapshot().adb_message, fmt::format("ADB restarted on port {}", port_));
}

// No port finds a phone, and the message names the second fallback port, the last one tried.
TEST_F(RepairWorker, AFailedFixReplacesTheMessageAndKeepsTheState) {
  adb_.on("devices", FakeAdb::Reply("List of devices attached\n\n"));
  fix_adb_worker(adb_.program(), port_, status_);
  auto s = status_->snapshot();
  EXPECT_EQ(s.adb_message,
            fmt::format("ADB could not start: port {}: no authorized phone (connect the phone / close other ADB tools)",
                        customer::fallback_ports()[1]));
  EXPECT_EQ(s.adb_state, AdbState::external);  // no server runs: the state stays
  EXPECT_EQ(repaints_, 1);
}

// The instructions file is there although the download failed, so the user has something to
// follow. The second run uses the same folder, which already exists, with a fake that succeeds at
// everything.
TEST_F(RepairWorker, DriverWithoutPowerShellReportsTheFailureAndLeavesTheInstructions) {
  TempDir tmp;
  const auto folder = usb_driver_dir(tmp / "NebuBridge" / "logs");
  usb_driver_worker(folder, status_);
  auto s = status_->snapshot();
  EXPECT_TRUE(s.adb_message.starts_with("Driver download failed: cannot run PowerShell: ")) << s.adb_message;
  EXPECT_EQ(s.adb_state, AdbState::external);
  EXPECT_EQ(repaints_, 1);
  EXPECT_EQ(folder, tmp / "NebuBridge" / "usb-driver");
  EXPECT_TRUE(std::filesystem::exists(folder / "READ-ME-FIRST.txt"));

  path_.fake_powershell("");
  usb_driver_worker(folder, status_);
  EXPECT_EQ(status_->snapshot().adb_message, "Driver folder opened: " + folder.string());
}

// With the lock broken neither worker can store its text, so the message from SetUp is still
// there, and the two repaints are one from each worker.
TEST_F(RepairWorker, ABrokenStatusLockSkipsTheResultButStillRepaints) {
  adb_.on("devices", FakeAdb::Reply(kPhone));
  TempDir tmp;
  status_->break_status_lock();
  fix_adb_worker(adb_.program(), port_, status_);
  usb_driver_worker(tmp / "usb-driver", status_);
  EXPECT_EQ(status_->snapshot().adb_message, "external server on 127.0.0.1:5037");
  EXPECT_EQ(repaints_, 2);
}

}  // namespace
}  // namespace nebu::app
