// The system's serial drivers: the BBS's connection ("FOSSIL") and serial
// devices opened directly ("UART"), as the environment sets them up.
#pragma once

#include <array>
#include <string>

#include "serial/serial_port.h"

namespace zk {

struct LineSettings {
  // COM1..COM4: ZK_COM1..4, else /dev/ttyS0..3 (COM1..COM4 on Windows)
#ifdef _WIN32
  std::array<std::string, 4> com_devices = {"COM1", "COM2", "COM3", "COM4"};
#else
  std::array<std::string, 4> com_devices = {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"};
#endif
  int connection_in = -1;   // the BBS's connection: ZK_FOSSIL=stdio (0 and 1) or fd:N (N, N)
  int connection_out = -1;  // -1 when there is none
  bool telnet = false;      // a raw telnet socket: ZK_TELNET=1 (or a DOOR32.SYS telnet handle)
  // A send that makes no progress for this long gives the line up as lost
  // (a caller gone without a hang-up must not hold the door): ZK_SEND_TIMEOUT
  // in seconds, 30 by default.
  int send_timeout_ms = 30000;
  // The connection and telnet were set explicitly (ZK_FOSSIL, ZK_TELNET), so a
  // DOOR32.SYS line does not override them.
  bool connection_set = false;
  bool telnet_set = false;
};

// Reads ZK_COM1..4, ZK_FOSSIL, ZK_TELNET and ZK_SEND_TIMEOUT; without
// ZK_FOSSIL, standard input being a socket makes it the connection.
LineSettings LineSettingsFromEnvironment();

// True when the descriptor is open and is a socket or a terminal (one that
// has hung up included).
bool IsConnectionFd(int fd);
bool IsSocketFd(int fd);

// The FOSSIL question is answered when a connection is there: wire it with
// port.set_fossil_present(ConnectionPresent(settings)). A connection set with
// ZK_FOSSIL is there whatever kind of file it is (pipes too); one found
// otherwise must be a socket or a terminal.
bool ConnectionPresent(const LineSettings& settings);

DriverFactory SystemDrivers(const LineSettings& settings);

}  // namespace zk
