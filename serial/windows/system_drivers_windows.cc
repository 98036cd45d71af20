// What kind of handle the BBS handed over, on Windows. A DOOR32.SYS names a
// socket by its handle value; standard input and output are 0 and 1.
#include <winsock2.h>

#include "machine/windows/handles.h"
#include "serial/system_drivers.h"

namespace zk {
namespace {

bool WinsockReady() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

}  // namespace

bool IsSocketFd(int fd) {
  HANDLE h = HandleOf(fd);
  if (fd < 0 || h == INVALID_HANDLE_VALUE || h == nullptr) return false;
  if (GetFileType(h) != FILE_TYPE_PIPE) return false;
  int type = 0, size = sizeof type;
  if (WinsockReady() && getsockopt(SOCKET(h), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &size) == 0) {
    return type == SOCK_STREAM;
  }
  // Wine answers Winsock calls on a socket inherited from another process
  // with WSAENOTSOCK; a stream that is no pipe is a socket all the same.
  DWORD flags = 0;
  return !GetNamedPipeInfo(h, &flags, nullptr, nullptr, nullptr);
}

// A socket, a serial port or console, or a pipe (a BBS that speaks to its
// doors through pipes on standard input and output).
bool IsConnectionFd(int fd) {
  HANDLE h = HandleOf(fd);
  if (fd < 0 || h == INVALID_HANDLE_VALUE || h == nullptr) return false;
  DWORD type = GetFileType(h);
  return type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR;
}

}  // namespace zk
