#include "machine/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace zk {
namespace {

// Module state that the handlers must reach: the one place with globals.
struct TerminalSlot {
  std::atomic<bool> claimed{false};
  std::atomic<int> fd{-1};  // published last, so a handler sees a whole slot
  termios original{};
  const char* farewell = nullptr;
};

constexpr int kSlots = 8;
TerminalSlot g_slots[kSlots];
volatile sig_atomic_t g_hangup = 0;
std::atomic<bool> g_installed{false};
int g_wake_read = -1;
int g_wake_write = -1;
bool g_interrupts_ignored_at_start[2] = {false, false};  // SIGINT, SIGQUIT

void Wake() {
  if (g_wake_write < 0) return;
  char byte = 1;
  // A full pipe is as readable as one byte: the failure changes nothing.
  [[maybe_unused]] ssize_t n = write(g_wake_write, &byte, 1);
}

void OnHangup(int) {
  int saved = errno;
  g_hangup = 1;
  Wake();
  errno = saved;
}

// Ends the process by the signal, with every terminal put back first.
void OnFatal(int sig) {
  RestoreRememberedTerminals();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
}

void Handle(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // Every fatal signal is held off while one of them restores the terminals.
  for (int s : {SIGTERM, SIGINT, SIGQUIT, SIGABRT, SIGHUP}) sigaddset(&sa.sa_mask, s);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

bool IgnoredNow(int sig) {
  struct sigaction old {};
  sigaction(sig, nullptr, &old);
  return old.sa_handler == SIG_IGN;
}

void HandleInterrupts() {
  // A door started with Ctrl+C ignored (in the background) keeps it ignored.
  if (g_interrupts_ignored_at_start[0])
    signal(SIGINT, SIG_IGN);
  else
    Handle(SIGINT, OnFatal);
  if (g_interrupts_ignored_at_start[1])
    signal(SIGQUIT, SIG_IGN);
  else
    Handle(SIGQUIT, OnFatal);
}

}  // namespace

void InstallSignalHandlers() {
  if (g_installed.exchange(true)) return;
  int fds[2];
  if (pipe(fds) == 0) {
    for (int fd : fds) {
      fcntl(fd, F_SETFD, FD_CLOEXEC);
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    g_wake_read = fds[0];
    g_wake_write = fds[1];
  }
  g_interrupts_ignored_at_start[0] = IgnoredNow(SIGINT);
  g_interrupts_ignored_at_start[1] = IgnoredNow(SIGQUIT);
  Handle(SIGHUP, OnHangup);
  Handle(SIGTERM, OnFatal);
  Handle(SIGABRT, OnFatal);  // an uncaught exception must not leave a raw terminal
  HandleInterrupts();
  // A write to a closed connection is an error to handle, not a death.
  signal(SIGPIPE, SIG_IGN);
}

bool HangupSignalled() {
  return g_hangup != 0;
}

int WakeFd() {
  return g_wake_read;
}

namespace {

std::atomic<unsigned> g_resizes{0};
int g_resize_read = -1;
int g_resize_write = -1;

void OnResize(int) {
  int saved = errno;
  g_resizes.fetch_add(1, std::memory_order_relaxed);
  char byte = 1;
  [[maybe_unused]] ssize_t n = write(g_resize_write, &byte, 1);  // full: still readable
  errno = saved;
}

}  // namespace

int WatchResize() {
  static const bool installed = [] {
    int fds[2];
    if (pipe(fds) != 0) return false;
    for (int fd : fds) {
      fcntl(fd, F_SETFD, FD_CLOEXEC);
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    g_resize_read = fds[0];
    g_resize_write = fds[1];
    Handle(SIGWINCH, OnResize);
    return true;
  }();
  return installed ? g_resize_read : -1;
}

unsigned ResizeCount() {
  return g_resizes.load(std::memory_order_relaxed);
}

void DrainResize() {
  char buffer[64];
  while (g_resize_read >= 0 && read(g_resize_read, buffer, sizeof buffer) > 0) {
  }
}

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

void RestoreRememberedTerminals() {
  int saved = errno;
  for (TerminalSlot& slot : g_slots) {
    int fd = slot.fd.load(std::memory_order_acquire);
    if (fd < 0) continue;
    if (const char* farewell = slot.farewell) {
      [[maybe_unused]] ssize_t n = write(fd, farewell, strlen(farewell));
    }
    tcsetattr(fd, TCSANOW, &slot.original);
  }
  errno = saved;
}

void IgnoreInterrupts(bool ignore) {
  if (!g_installed) return;
  if (ignore) {
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
  } else {
    HandleInterrupts();
  }
}

}  // namespace zk
