// The "UART" driver: a serial device of the system (a modem on /dev/ttyS0, a
// USB adapter, a pty for tests) opened directly and driven through termios.
#pragma once

#include <termios.h>

#include <array>
#include <string>

#include "serial/descriptor_driver.h"
#include "serial/system_drivers.h"

namespace zk {

// The device for a port number: 1..4 or a base address 3F8h, 2F8h, 3E8h,
// 2E8h is COM1..COM4; any other number has no device (empty).
std::string UartDevicePath(const std::array<std::string, 4>& devices, int port);

class UartDriver : public DescriptorDriver {
 public:
  explicit UartDriver(const LineSettings& settings);
  ~UartDriver() override;

  // A device that is missing, may not be opened or is no terminal leaves the
  // driver closed; the answer names the device and the reason.
  std::string Open(int port, int& irq, int data_bits, int parity, int32_t baud, int flow) override;
  void SetDtr(bool on) override;
  void Close() override;

 private:
  bool ModemCarrierLost() override;
  // Opens and sets up the device as Open was asked; false, with the reason,
  // when it cannot be used.
  bool OpenDevice(const std::string& path, int data_bits, int parity, int32_t baud, int flow,
                  std::string& reason);
  // The door's character size as 5 to 8 bits; 0 is 8.
  static int CharacterSize(int data_bits);

  std::array<std::string, 4> devices_;
  int fd_ = -1;
  termios original_{};
  int terminal_slot_ = -1;
  bool has_modem_lines_ = false;  // a pty has none: carrier is then its hang-up
  int original_lines_ = 0;
  bool dtr_changed_ = false;  // close leaves DTR as SetDtr last left it
  bool dtr_on_ = true;
};

}  // namespace zk
