// The "FOSSIL" driver: the connection the BBS hands the door, a socket or a
// terminal (mostly the BBS's pseudo-terminal) on standard input and output or
// on an inherited descriptor.
#pragma once

#include <termios.h>

#include <string>

#include "serial/descriptor_driver.h"
#include "serial/system_drivers.h"

namespace zk {

class ConnectionDriver : public DescriptorDriver {
 public:
  explicit ConnectionDriver(const LineSettings& settings);
  ~ConnectionDriver() override;

  // Speed, data bits and parity mean nothing on a connection; flow 1 and 3
  // turn XON/XOFF on for a terminal. Any open descriptor will do: a pipe is
  // read and written as it is, its end of file or a broken pipe the lost
  // carrier. A descriptor that is not open leaves the driver closed.
  std::string Open(int port, int& irq, int data_bits, int parity, int32_t baud, int flow) override;
  // DTR off ends the connection so that the BBS sees the hang-up; it cannot
  // be raised again.
  void SetDtr(bool on) override;
  void Close() override;

 private:
  // One direction of the connection as the door uses it.
  struct End {
    int inherited = -1;  // the descriptor the BBS handed over
    int fd = -1;         // the descriptor the driver reads or writes
    bool socket = false;
    bool owned = false;  // fd is the driver's own opening of the terminal
    bool raw = false;    // the terminal is in raw mode; original holds its settings
    termios original{};
    int slot = -1;
    int saved_flags = -1;  // file status flags to put back; -1 when untouched
  };
  // The two descriptors are one line (one terminal, socket or pipe).
  static bool SameLine(int in, int out);
  std::string SetUp(End& end, int fd, int flow);  // why it cannot be used, or empty
  void Restore(End& end);
  void HangUp(End& end);
  void Release(End& end);

  LineSettings settings_;
  End in_;
  End out_;
  bool shared_ = false;  // one descriptor both ways (in_ serves both)
  bool hung_up_ = false;
};

}  // namespace zk
