// The BBS's connection on Windows: the socket a DOOR32.SYS names (inherited
// from the BBS), or standard input and output. DTR off shuts the socket
// down, which the BBS sees as the caller's hang-up.
#include <winsock2.h>

#include <string>

#include "machine/windows/handles.h"
#include "serial/connection_driver.h"

namespace zk {

bool ConnectionDriver::SameLine(int in, int out) {
  return HandleOf(in) == HandleOf(out);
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

}  // namespace zk
