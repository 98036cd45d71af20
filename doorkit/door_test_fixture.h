// Test-only: a door session on the simulated machine and the loopback line,
// with the tables the program itself builds for a given caller.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "alert/dropfile.h"
#include "alert/program.h"
#include "doorkit/door.h"
#include "machine/machine.h"
#include "machine/sim_platform.h"
#include "serial/loopback.h"
#include "serial/serial_port.h"

namespace zk::testing {

// What a drop file tells the program about the call.
struct TestCaller {
  std::string emulation = "1";  // DoorStrings(34): "0" plain, "1" ANSI, "2" AVATAR
  std::string port = "1";       // DoorStrings(33): "0" is a local session
  std::string minutes = "60";   // DoorStrings(35)
  std::string name = "John Doe";
  std::string baud = "38400 Baud";
};

// Both tables as the program fills them for that caller on plain DOS
// (multitasker kind 0): the title tagged for the emulation.
inline DoorTables ProgramTables(const TestCaller& caller = {}) {
  CallerInfo info;
  info.CallerName = caller.name;
  info.CallerLocation = caller.port == "0" ? "Nowhere" : "";
  info.BaudText = caller.baud;
  info.PortText = caller.port;
  info.EmulationText = caller.emulation;
  info.MinutesText = caller.minutes;
  info.NodeText = "1";
  return MakeDoorTables(info, kPlainDos);
}

// A mid-morning tick, so that nothing near midnight happens by accident.
inline constexpr uint32_t kMorningTick = 18 * 36000;

// The whole rig: simulated machine, loopback line, port and door.
struct DoorSession {
  explicit DoorSession(uint32_t start_tick = kMorningTick) : sim(start_tick) {}

  // Opens the session as the program does: PortMode 0 (FOSSIL when one
  // answers), CTS/RTS, the usual interrupt line.
  void Start(const DoorTables& tables) {
    port_mode = 0;
    port_irq = 0;
    door.DoorStart(tables, port_mode, 2, port_irq);
  }
  void Start(const TestCaller& caller = {}) { Start(ProgramTables(caller)); }

  Screen& screen() { return sim.screen(); }
  std::string Row(int row) { return RowText(sim.screen(), row); }
  std::string Text(int row, int col, int length) { return TextAt(sim.screen(), row, col, length); }
  uint8_t AttrAt(int row, int col) { return sim.screen().At(row, col).attr; }

  SimPlatform sim;
  Machine machine{sim};
  std::shared_ptr<LoopbackLine> line = std::make_shared<LoopbackLine>();
  SerialPort port{LoopbackDrivers(line)};
  Door door{machine, port};
  int port_mode = 0;
  int port_irq = 0;
};

// Passes when fn ends the session through ReturnBBS with exit code 0.
template <class F>
::testing::AssertionResult EndsSession(F&& fn) {
  try {
    std::forward<F>(fn)();
  } catch (const SessionEnded& end) {
    if (end.exit_code == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "session ended with code " << end.exit_code;
  }
  return ::testing::AssertionFailure() << "the session did not end";
}

// For TEST_F: the rig as a fixture.
class DoorTest : public ::testing::Test, public DoorSession {};

}  // namespace zk::testing
