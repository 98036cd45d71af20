// A serial port on Windows (COM1..COM4 or any COMn a setting names), through
// the Windows serial API: the carrier from the modem status, DTR with
// EscapeCommFunction, and the port's DCB put back on close.
#include <windows.h>

#include <cstring>
#include <string>
#include <string_view>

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
void SetLine(DCB& dcb, int bits, int parity, int32_t baud) {
  dcb.BaudRate = DWORD(baud);
  dcb.ByteSize = BYTE(bits);
  dcb.Parity = parity == 1 ? ODDPARITY : parity == 2 ? EVENPARITY : NOPARITY;
  dcb.fParity = parity == 1 || parity == 2;
  dcb.StopBits = ONESTOPBIT;
}

}  // namespace

bool UartDriver::OpenDevice(const std::string& path, int data_bits, int parity, int32_t baud,
                            int flow, std::string& reason) {
  auto failure = [&](std::string_view why) {
    reason = why;
    return false;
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
  if (baud != 0) SetLine(dcb, CharacterSize(data_bits), parity, baud);
  // A read ends as soon as a byte is there, or after a quarter second.
  COMMTIMEOUTS timeouts{MAXDWORD, MAXDWORD, 250, 0, 0};
  if (!SetCommState(h, &dcb) || !SetCommTimeouts(h, &timeouts)) {
    std::string why = WindowsErrorText(GetLastError());
    CloseHandle(h);
    return failure(why);
  }
  fd_ = FdOf(h);
  terminal_slot_ = RememberTerminal(fd_, original_);
  dtr_changed_ = false;
  Attach(fd_, false, fd_, false, false);
  return true;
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
