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
void SetLine(termios& t, int data_bits, int parity, int32_t baud) {
  for (const Rate& rate : kRates) {
    if (rate.baud == baud) {
      cfsetispeed(&t, rate.speed);
      cfsetospeed(&t, rate.speed);
    }
  }
  int bits = data_bits == 0 ? 8 : data_bits < 5 ? 5 : data_bits > 8 ? 8 : data_bits;
  constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  t.c_cflag = (t.c_cflag & ~(CSIZE | PARENB | PARODD | CSTOPB)) | kSizes[bits - 5];
  if (parity == 1) t.c_cflag |= PARENB | PARODD;
  if (parity == 2) t.c_cflag |= PARENB;
}

void SetLine(int fd, int line, bool on) {
  ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &line);
}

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
  auto failure = [&](std::string_view reason) {
    return "cannot open serial device " + path + " (COM" + std::to_string(ComNumber(port)) +
           "): " + std::string(reason);
  };
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failure(strerror(errno));
  termios t;
  if (tcgetattr(fd, &original_) != 0) {
    std::string reason = errno == ENOTTY ? "not a serial device" : strerror(errno);
    close(fd);
    return failure(reason);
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
  if (baud != 0) SetLine(t, data_bits, parity, baud);
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    std::string reason = strerror(errno);
    close(fd);
    return failure(reason);
  }
  terminal_slot_ = RememberTerminal(fd, original_);
  fd_ = fd;
  dtr_changed_ = false;
  Attach(fd, false, fd, false, false);
  return "";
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
