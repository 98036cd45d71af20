// The system's serial drivers: the BBS's connection ("FOSSIL") and serial
// devices opened directly ("UART"), as the environment sets them up.
#pragma once

#include <array>
#include <string>

#include "serial/serial_port.h"

namespace zk {

struct LineSettings {
  std::array<std::string, 4> com_devices;  // COM1..COM4: ZK_COM1..4, else /dev/ttyS0..3
  int connection_in = -1;   // the BBS's connection: ZK_FOSSIL=stdio (0 and 1) or fd:N (N, N)
  int connection_out = -1;  // -1 when there is none
  bool telnet = false;      // a raw telnet socket: ZK_TELNET=1 (or a DOOR32.SYS telnet handle)
};

// Reads ZK_COM1..4, ZK_FOSSIL and ZK_TELNET; without ZK_FOSSIL, standard input
// being a socket makes it the connection.
LineSettings LineSettingsFromEnvironment();

// True when the descriptor is open and is a socket or a terminal.
bool IsConnectionFd(int fd);
bool IsSocketFd(int fd);

// The FOSSIL question is answered when a connection is there.
bool ConnectionPresent(const LineSettings& settings);

DriverFactory SystemDrivers(const LineSettings& settings);

}  // namespace zk
