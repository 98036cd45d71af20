#include "serial/uart_driver.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "machine/signals.h"

namespace zk {
namespace {

struct Rate {
  int32_t baud;
  speed_t speed;
};
constexpr Rate kRates[] = {
    {300, B300},     {600, B600},       {1200, B1200},     {2400, B2400},
    {4800, B4800},   {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400},
};

// Speed, character size, parity and one stop bit, as the door asked. A rate
// the system does not have keeps the speed.
void SetLine(termios& t, int bits, int parity, int32_t baud) {
  for (const Rate& rate : kRates) {
    if (rate.baud == baud) {
      cfsetispeed(&t, rate.speed);
      cfsetospeed(&t, rate.speed);
    }
  }
  constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  t.c_cflag = (t.c_cflag & ~(CSIZE | PARENB | PARODD | CSTOPB)) | kSizes[bits - 5];
  if (parity == 1) t.c_cflag |= PARENB | PARODD;
  if (parity == 2) t.c_cflag |= PARENB;
}

void SetLine(int fd, int line, bool on) {
  ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &line);
}

}  // namespace

bool UartDriver::OpenDevice(const std::string& path, int data_bits, int parity, int32_t baud,
                            int flow, std::string& reason) {
  auto failure = [&](std::string_view why) {
    reason = why;
    return false;
  };
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failure(strerror(errno));
  termios t;
  if (tcgetattr(fd, &original_) != 0) {
    std::string why = errno == ENOTTY ? "not a serial device" : strerror(errno);
    close(fd);
    return failure(why);
  }
  // The modem lines as the BBS left them (or as opening the device raised them).
  has_modem_lines_ = ioctl(fd, TIOCMGET, &original_lines_) == 0;
  t = original_;
  MakeRaw(t, (flow & 1) != 0);
  t.c_cflag |= CREAD;
  t.c_cflag &= ~CLOCAL;  // carrier detect matters where the device has one
  if (flow & 2) {
    t.c_cflag |= CRTSCTS;
  } else {
    t.c_cflag &= ~CRTSCTS;
  }
  if (baud != 0) SetLine(t, CharacterSize(data_bits), parity, baud);
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    std::string why = strerror(errno);
    close(fd);
    return failure(why);
  }
  terminal_slot_ = RememberTerminal(fd, original_);
  fd_ = fd;
  dtr_changed_ = false;
  Attach(fd, false, fd, false, false);
  return true;
}

bool UartDriver::ModemCarrierLost() {
  if (!has_modem_lines_) return false;
  int lines = 0;
  // A device hung up by the kernel answers no more.
  return ioctl(fd_, TIOCMGET, &lines) != 0 || !(lines & TIOCM_CD);
}

void UartDriver::SetDtr(bool on) {
  if (fd_ < 0 || !has_modem_lines_) return;
  SetLine(fd_, TIOCM_DTR, on);
  dtr_changed_ = true;
  dtr_on_ = on;
}

void UartDriver::Close() {
  if (fd_ < 0) return;
  tcsetattr(fd_, TCSANOW, &original_);
  if (has_modem_lines_) {
    SetLine(fd_, TIOCM_RTS, (original_lines_ & TIOCM_RTS) != 0);
    SetLine(fd_, TIOCM_DTR, dtr_changed_ ? dtr_on_ : (original_lines_ & TIOCM_DTR) != 0);
  }
  if (terminal_slot_ >= 0) ForgetTerminal(terminal_slot_);
  terminal_slot_ = -1;
  close(fd_);
  fd_ = -1;
  Detach();
}

}  // namespace zk
