// The local console's logic that is the same on every system: the settings
// from the environment, the key buffer, the ticks and the waits built on
// WaitUntil. The system's own steps are in console.cc and its Windows
// counterpart.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "machine/console.h"
#include "machine/console_system.h"

namespace zk {
namespace {

bool EnvFlag(const char* name) {
  const char* v = getenv(name);
  return v && *v && strcmp(v, "0") != 0;
}

}  // namespace

ConsoleSettings ConsoleSettingsFromEnvironment() {
  ConsoleSettings s;
  if (const char* v = getenv("ZK_CONSOLE")) s.device = v;
  s.mono = EnvFlag("ZK_MONO");
  if (const char* v = getenv("ZK_ESC_DELAY_MS"); v && *v) {
    char* end = nullptr;
    long ms = strtol(v, &end, 10);
    if (*end == '\0' && ms >= 0 && ms <= 1000) s.esc_delay_ms = int(ms);
  }
  s.shell = SysopShell();
  if (const char* v = getenv("ZK_FOSSIL")) {
    std::string_view fossil = v;
    s.stdio_is_line = fossil == "stdio" || fossil == "fd:0" || fossil == "fd:1" || fossil == "fd:2";
  }
  return s;
}

int Console::ReadKey() {
  ReadInput();
  ExpireEscape();
  if (keys_.empty()) return 0;
  int code = keys_.front().code;
  keys_.pop_front();
  return code;
}

bool Console::KeyWaiting() {
  ReadInput();
  ExpireEscape();
  return !keys_.empty();
}

uint32_t Console::TickCount() {
  uint32_t tick = clock_.TicksAt(Now());
  MaybeFlush(tick);
  return tick;
}

// Output the door makes between waits still reaches the screen, once a tick.
void Console::MaybeFlush(uint32_t tick) {
  if (fd_ >= 0 && tick != flushed_tick_) Flush();
}

void Console::WaitTicks(int n) {
  if (n == 0) return;
  int64_t deadline = Now();
  for (int i = std::abs(n); i > 0; --i) deadline = clock_.NextBoundary(deadline);
  WaitUntil(deadline, WaitEnd::kTime, -1);
}

bool Console::WaitTicksOrKey(int n) {
  int64_t deadline = Now();
  for (int i = std::abs(n); i > 0; --i) deadline = clock_.NextBoundary(deadline);
  ReadInput();
  return WaitUntil(deadline, WaitEnd::kKey, -1);
}

// No read first: the wait finds input already waiting at once.
void Console::Idle(int line_fd) {
  WaitUntil(clock_.NextBoundary(Now()), WaitEnd::kAnyInput, line_fd);
}

std::unique_ptr<Console> OpenConsole(const ConsoleSettings& settings) {
  return std::make_unique<Console>(settings);
}

}  // namespace zk
