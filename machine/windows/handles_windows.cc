#include "machine/windows/handles.h"

#include <cstdint>
#include <mutex>

namespace zk {
namespace {

struct LineEventSlot {
  int fd = -1;
  HANDLE event = nullptr;
};
constexpr int kLineEventSlots = 4;
std::mutex g_line_events_mutex;
LineEventSlot g_line_events[kLineEventSlots];

}  // namespace

HANDLE HandleOf(int fd) {
  switch (fd) {
    case 0:
      return GetStdHandle(STD_INPUT_HANDLE);
    case 1:
      return GetStdHandle(STD_OUTPUT_HANDLE);
    case 2:
      return GetStdHandle(STD_ERROR_HANDLE);
    default:
      return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd));
  }
}

int FdOf(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return -1;
  return static_cast<int>(reinterpret_cast<intptr_t>(handle));
}

void RegisterLineEvent(int fd, HANDLE event) {
  std::lock_guard<std::mutex> lock(g_line_events_mutex);
  for (LineEventSlot& slot : g_line_events) {
    if (slot.fd == fd || slot.fd < 0) {
      slot = {fd, event};
      return;
    }
  }
}

void ForgetLineEvent(int fd) {
  std::lock_guard<std::mutex> lock(g_line_events_mutex);
  for (LineEventSlot& slot : g_line_events) {
    if (slot.fd == fd) slot = {};
  }
}

HANDLE LineEvent(int fd) {
  if (fd < 0) return nullptr;
  std::lock_guard<std::mutex> lock(g_line_events_mutex);
  for (const LineEventSlot& slot : g_line_events) {
    if (slot.fd == fd) return slot.event;
  }
  return nullptr;
}

std::string WindowsErrorText(DWORD code) {
  char text[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), text, sizeof text,
                           nullptr);
  if (n == 0) {
    n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                       0, text, sizeof text, nullptr);
  }
  std::string s = n ? std::string(text, n) : "Windows error " + std::to_string(code);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) {
    s.pop_back();
  }
  return s;
}

}  // namespace zk
