// The BBS's connection on Windows: the socket a DOOR32.SYS names (inherited
// from the BBS), or standard input and output. DTR off shuts the socket
// down, which the BBS sees as the caller's hang-up.
#include <winsock2.h>

#include <string>

#include "machine/windows/handles.h"
#include "serial/connection_driver.h"

namespace zk {

ConnectionDriver::ConnectionDriver(const LineSettings& settings)
    : DescriptorDriver(settings.send_timeout_ms), settings_(settings) {}

ConnectionDriver::~ConnectionDriver() {
  Close();
}

// Any open handle will do: a socket, a serial port, a pipe or a file is
// read and written as it is.
std::string ConnectionDriver::SetUp(End& end, int fd, int) {
  auto failure = [fd](DWORD error) {
    std::string name = fd == 0   ? "standard input"
                       : fd == 1 ? "standard output"
                                 : "handle " + std::to_string(fd);
    return "cannot use the connection on " + name + ": " + WindowsErrorText(error);
  };
  HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return failure(ERROR_INVALID_HANDLE);
  SetLastError(NO_ERROR);
  if (GetFileType(h) == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
    return failure(GetLastError());
  }
  end.inherited = fd;
  end.fd = fd;
  end.socket = IsSocketFd(fd);
  return "";
}

std::string ConnectionDriver::Open(int, int&, int, int, int32_t, int flow) {
  Close();
  hung_up_ = false;
  int in = settings_.connection_in;
  int out = settings_.connection_out;
  if (in < 0 || out < 0) return "no connection to the caller was handed over";
  shared_ = HandleOf(in) == HandleOf(out);
  std::string failure = SetUp(in_, in, flow);
  if (failure.empty() && !shared_) failure = SetUp(out_, out, flow);
  if (!failure.empty()) {
    Release(in_);
    Release(out_);
    return failure;
  }
  const End& o = shared_ ? in_ : out_;
  Attach(in_.fd, in_.socket, o.fd, o.socket, settings_.telnet && in_.socket && o.socket);
  return "";
}

void ConnectionDriver::Restore(End& end) {
  end.raw = false;
  end.slot = -1;
}

void ConnectionDriver::Release(End& end) {
  Restore(end);
  end = End();
}

// A socket is shut down both ways. Wine refuses Winsock calls on a socket
// inherited from another process; the read thread's handle is then cancelled
// and the line is dead for the door, but the BBS sees the hang-up only when
// the door ends.
void ConnectionDriver::HangUp(End& end) {
  if (end.fd < 0) return;
  HANDLE h = HandleOf(end.fd);
  if (end.socket) {
    shutdown(SOCKET(h), SD_BOTH);
    return;
  }
  // A pipe's reader sees the end once the door's end of it is closed.
  if (end.fd <= 2) {
    SetStdHandle(end.fd == 0 ? STD_INPUT_HANDLE : end.fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE,
                 INVALID_HANDLE_VALUE);
  }
  CloseHandle(h);
}

void ConnectionDriver::SetDtr(bool on) {
  if (on || hung_up_ || in_.fd < 0) return;
  hung_up_ = true;
  Detach();  // the read thread lets go of the handles first
  HangUp(in_);
  if (!shared_) HangUp(out_);
  in_ = End();
  out_ = End();
  MarkDead();
}

void ConnectionDriver::Close() {
  Release(in_);
  Release(out_);
  shared_ = false;
  Detach();
}

}  // namespace zk
