// What a serial port does the same on every system: which device a port
// number or base address names, and how a failed open is told. Opening and
// setting up the device itself is in uart_driver.cc and its Windows
// counterpart.
#include <string>

#include "serial/uart_driver.h"

namespace zk {
namespace {

// COM1..COM4 as 1..4, for a port number or a base address; 0 for none.
int ComNumber(int port) {
  constexpr int kBases[] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
  for (int com = 0; com < 4; ++com) {
    if (port == com + 1 || port == kBases[com]) return com + 1;
  }
  return 0;
}

}  // namespace

std::string UartDevicePath(const std::array<std::string, 4>& devices, int port) {
  int com = ComNumber(port);
  return com == 0 ? "" : devices[size_t(com - 1)];
}

UartDriver::UartDriver(const LineSettings& settings)
    : DescriptorDriver(settings.send_timeout_ms), devices_(settings.com_devices) {}

UartDriver::~UartDriver() {
  Close();
}

std::string UartDriver::Open(int port, int&, int data_bits, int parity, int32_t baud, int flow) {
  Close();
  std::string path = UartDevicePath(devices_, port);
  if (path.empty()) return "port " + std::to_string(port) + " is none of COM1 to COM4";
  std::string reason;
  if (OpenDevice(path, data_bits, parity, baud, flow, reason)) return "";
  return "cannot open serial device " + path + " (COM" + std::to_string(ComNumber(port)) +
         "): " + reason;
}

int UartDriver::CharacterSize(int data_bits) {
  return data_bits == 0 ? 8 : data_bits < 5 ? 5 : data_bits > 8 ? 8 : data_bits;
}

}  // namespace zk
