// A serial port on Windows (COM1..COM4 or any COMn a setting names), through
// the Windows serial API: the carrier from the modem status, DTR with
// EscapeCommFunction, and the port's DCB put back on close.
#include <windows.h>

#include <cstring>
#include <string>

#include "machine/signals.h"
#include "machine/windows/handles.h"
#include "serial/uart_driver.h"

namespace zk {
namespace {

// "COM7" is "\\.\COM7", the form that also reaches COM10 and above.
std::string DeviceName(const std::string& device) {
  if (device.starts_with("\\\\")) return device;
  return "\\\\.\\" + device;
}

// Speed, character size, parity and one stop bit, as the door asked.
void SetLine(DCB& dcb, int data_bits, int parity, int32_t baud) {
  dcb.BaudRate = DWORD(baud);
  dcb.ByteSize = BYTE(data_bits == 0 ? 8 : data_bits < 5 ? 5 : data_bits > 8 ? 8 : data_bits);
  dcb.Parity = parity == 1 ? ODDPARITY : parity == 2 ? EVENPARITY : NOPARITY;
  dcb.fParity = parity == 1 || parity == 2;
  dcb.StopBits = ONESTOPBIT;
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
  auto failure = [&](const std::string& reason) {
    return "cannot open serial device " + path + " (COM" + std::to_string(ComNumber(port)) +
           "): " + reason;
  };
  HANDLE h = CreateFileA(DeviceName(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failure(WindowsErrorText(GetLastError()));
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(h, &dcb)) {
    CloseHandle(h);
    return failure("not a serial device");
  }
  static_assert(sizeof(DCB) <= sizeof(original_.line_state));
  original_ = termios{};
  memcpy(original_.line_state, &dcb, sizeof dcb);
  original_.has_line_state = true;
  DWORD status = 0;
  has_modem_lines_ = GetCommModemStatus(h, &status);
  original_lines_ = dcb.fDtrControl;

  dcb.fBinary = TRUE;
  dcb.fOutX = dcb.fInX = (flow & 1) != 0;
  dcb.fOutxCtsFlow = (flow & 2) != 0;
  dcb.fRtsControl = (flow & 2) ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fOutxDsrFlow = dcb.fDsrSensitivity = FALSE;
  dcb.fErrorChar = dcb.fNull = dcb.fAbortOnError = FALSE;
  if (baud != 0) SetLine(dcb, data_bits, parity, baud);
  // A read ends as soon as a byte is there, or after a quarter second.
  COMMTIMEOUTS timeouts{MAXDWORD, MAXDWORD, 250, 0, 0};
  if (!SetCommState(h, &dcb) || !SetCommTimeouts(h, &timeouts)) {
    std::string reason = WindowsErrorText(GetLastError());
    CloseHandle(h);
    return failure(reason);
  }
  fd_ = FdOf(h);
  terminal_slot_ = RememberTerminal(fd_, original_);
  dtr_changed_ = false;
  Attach(fd_, false, fd_, false, false);
  return "";
}

bool UartDriver::ModemCarrierLost() {
  if (!has_modem_lines_) return false;
  DWORD status = 0;
  // A port that went away (a USB adapter pulled) answers no more.
  return !GetCommModemStatus(HandleOf(fd_), &status) || !(status & MS_RLSD_ON);
}

void UartDriver::SetDtr(bool on) {
  if (fd_ < 0) return;
  EscapeCommFunction(HandleOf(fd_), on ? SETDTR : CLRDTR);
  dtr_changed_ = true;
  dtr_on_ = on;
}

void UartDriver::Close() {
  if (fd_ < 0) return;
  Detach();
  HANDLE h = HandleOf(fd_);
  DCB dcb;
  memcpy(&dcb, original_.line_state, sizeof dcb);
  // Close leaves DTR as SetDtr last left it; a hang-up stays a hang-up.
  if (dtr_changed_) dcb.fDtrControl = dtr_on_ ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
  SetCommState(h, &dcb);
  if (terminal_slot_ >= 0) ForgetTerminal(terminal_slot_);
  terminal_slot_ = -1;
  CloseHandle(h);
  fd_ = -1;
}

}  // namespace zk
