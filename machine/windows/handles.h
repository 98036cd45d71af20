// Windows handles where the machine and serial interfaces carry descriptors.
// A descriptor number is a handle value (Windows keeps handle values within
// 32 bits, so an int holds any of them), except 0, 1 and 2, which are the
// standard input, output and error handles as on POSIX systems.
#pragma once

#include <windows.h>

#include <string>

namespace zk {

HANDLE HandleOf(int fd);
int FdOf(HANDLE handle);

// Signalled once any handled console event (Ctrl+C, Ctrl+Break, close,
// logoff, shutdown) has arrived; nullptr before InstallSignalHandlers.
HANDLE WakeEvent();

// The event that is set while input waits on the line whose descriptor the
// serial layer hands up as its input descriptor. Idle waits on it.
void RegisterLineEvent(int fd, HANDLE event);
void ForgetLineEvent(int fd);
HANDLE LineEvent(int fd);

// The text of a Windows error code, without the line end.
std::string WindowsErrorText(DWORD code);

}  // namespace zk
