// Test-only: a door session on the simulated machine and the loopback line,
// with the tables built as the program builds them for a given caller.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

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

inline constexpr char kCrLf[] = "\r\n";
inline constexpr char kEsc = '\x1b';

// Both tables with the values the program stores, the title tagged for the
// emulation and for plain DOS.
inline DoorTables ProgramTables(const TestCaller& caller = {}) {
  DoorTables t;
  const std::string crlf = kCrLf, ff = "\f";
  t.S(1) = ff + crlf + crlf + "Sysop Chat Mode Entered...";
  t.S(2) = "\xfe ESC to End Chat Mode" + crlf;
  t.S(3) = crlf + "I'm the SysOp, I've come to have a chat..." + crlf;
  t.S(4) = "";
  t.S(5) = "";
  t.S(6) = crlf + crlf + "Sysop Chat Mode Ended." + crlf;
  t.S(7) = crlf + crlf + "**** Warning - User inactivity timeout in 30 seconds.";
  t.S(8) = crlf + "**** User inactivity timeout, Hanging Up...";
  t.S(9) = "ERROR: ";
  t.S(10) = ff + "Press S to Stop or P to Pause" + crlf;
  t.S(11) = ff + "Press P to Pause" + crlf;
  t.S(12) = "P";
  t.S(13) = "S";
  t.S(14) = " Hanging Up...";
  t.S(15) = "No Carrier, Communication Lost.";
  t.S(16) = crlf + crlf + "Data file not found." + crlf;
  t.S(17) = "  Returning to BBS...";
  t.S(18) = "Exceeded  ";
  t.S(19) = crlf + crlf + "**** Time Limit Exceeded. Call Back Tomorrow ****" + crlf + crlf;
  t.S(20) = "More Y/N ? ";
  t.S(21) = "Y";
  t.S(22) = "N";
  t.S(23) = std::string(12, '\b');
  std::string title = " Zarnik Door Kit 1.20 (test build)";
  title.resize(80, ' ');
  const std::string& e = caller.emulation;
  const char* tag = e == "0" ? "(ASCII)" : e == "1" ? " (ANSI)" : e >= "2" ? "  (AVT)" : nullptr;
  if (tag) title.replace(65, 7, tag);
  title.replace(73, 6, " (DOS)");
  t.S(24) = title;
  t.S(25) = " Paused   ";
  t.S(26) = crlf + "The Sysop has shelled to DOS...";
  t.S(27) = "Sysop DOS Shell Function:" + crlf + crlf + "Type EXIT to return to door";
  t.S(28) = crlf + "The Sysop has Returned from DOS, Thanks for Waiting!";
  t.S(29) = crlf + "**** Warning: Less than 2 minutes remaining this call." + crlf;
  t.S(30) = caller.name;
  t.S(31) = caller.port == "0" ? "Nowhere" : "";
  t.S(32) = caller.baud;
  t.S(33) = caller.port;
  t.S(34) = caller.emulation;
  t.S(35) = caller.minutes;
  t.S(36) = "Local Mode";
  t.S(37) = " min. ";
  const int16_t settings[21] = {0, 55, 15,  999, 18, 72, 23, 1,  27, 1, 0,
                                5, 1,  120, 1,   0,  0,  1,  42, 1,  1};
  for (int n = 1; n <= 20; ++n) t.N(n) = settings[n];
  return t;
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
