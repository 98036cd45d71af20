// The watch's stop requests on Windows: Ctrl+C, Ctrl+Break and the console
// closing set an event that the watch waits on while it rests.
#include <windows.h>

#include "wwiv/watch.h"

namespace zk {
namespace {

HANDLE stop_event = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD) {
  if (stop_event) SetEvent(stop_event);
  return TRUE;
}

}  // namespace

struct StopRequests::Saved {};

StopRequests::StopRequests() : saved_(new Saved) {
  stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

StopRequests::~StopRequests() {
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  if (stop_event) CloseHandle(stop_event);
  stop_event = nullptr;
  delete saved_;
}

bool StopRequests::Rest(int milliseconds) {
  if (!stop_event) {
    Sleep(DWORD(milliseconds));
    return false;
  }
  return WaitForSingleObject(stop_event, DWORD(milliseconds)) == WAIT_OBJECT_0;
}

// A console event only sets the stop event: nothing to let through.
struct StopsLetThrough::Saved {};
StopsLetThrough::StopsLetThrough() : saved_(nullptr) {}
StopsLetThrough::~StopsLetThrough() = default;

}  // namespace zk
