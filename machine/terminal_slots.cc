#include "machine/terminal_slots.h"

#include <atomic>

#include "machine/signals.h"

namespace zk {
namespace {

// Reached from signal handlers and console control handlers: a fixed table.
struct TerminalSlot {
  std::atomic<bool> claimed{false};
  std::atomic<int> fd{-1};  // published last, so a handler sees a whole slot
  termios original{};
  const char* farewell = nullptr;
};

constexpr int kSlots = 8;
TerminalSlot g_slots[kSlots];

}  // namespace

int RememberTerminal(int fd, const termios& original, const char* farewell) {
  if (fd < 0) return -1;
  for (int i = 0; i < kSlots; ++i) {
    TerminalSlot& slot = g_slots[i];
    if (slot.claimed.exchange(true)) continue;
    slot.original = original;
    slot.farewell = farewell;
    slot.fd.store(fd, std::memory_order_release);
    return i;
  }
  return -1;
}

void ForgetTerminal(int slot) {
  if (slot < 0 || slot >= kSlots) return;
  g_slots[slot].fd.store(-1, std::memory_order_release);
  g_slots[slot].farewell = nullptr;
  g_slots[slot].claimed.store(false);
}

void ForEachRememberedTerminal(void (*restore)(int fd, const termios& original,
                                               const char* farewell)) {
  for (TerminalSlot& slot : g_slots) {
    int fd = slot.fd.load(std::memory_order_acquire);
    if (fd >= 0) restore(fd, slot.original, slot.farewell);
  }
}

}  // namespace zk
