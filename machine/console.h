// The real machine: the sysop's terminal as the local screen and keyboard, the
// tick clock from the monotonic clock, and idling with poll.
#pragma once

#include <termios.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "machine/keys.h"
#include "machine/platform.h"
#include "machine/presenter.h"
#include "machine/tick_clock.h"

namespace zk {

struct ConsoleSettings {
  std::string device;          // ZK_CONSOLE: the sysop's terminal; empty = standard input/output
  bool mono = false;           // ZK_MONO=1: a monochrome screen
  bool stdio_is_line = false;  // the caller is on standard input/output: never draw or read there
  int esc_delay_ms = 25;       // ZK_ESC_DELAY_MS: how long a lone ESC waits to be the Escape key
  std::string shell = "/bin/sh";  // SHELL: the sysop's shell for RunShell
};

// Reads ZK_CONSOLE, ZK_MONO, ZK_ESC_DELAY_MS and SHELL; ZK_FOSSIL=stdio (or
// fd:0..2) puts the caller on standard input/output.
ConsoleSettings ConsoleSettingsFromEnvironment();

// What the console has sent, for benchmarks and tests.
struct ConsoleCounters {
  uint64_t flushes = 0;  // flushes that had a terminal
  uint64_t writes = 0;   // write(2) calls to the terminal
  uint64_t bytes = 0;    // bytes the terminal took
};

class Console final : public Platform {
 public:
  explicit Console(const ConsoleSettings& settings);
  ~Console() override;
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  int AltKeyUp() override;
  int ReadKey() override;
  bool KeyWaiting() override;
  uint32_t TickCount() override;
  void WaitTicks(int n) override;
  bool WaitTicksOrKey(int n) override;
  void Idle(int line_fd) override;
  void Flush() override;
  bool HasTerminal() const override { return fd_ >= 0; }
  bool MonoRequested() const override { return settings_.mono; }
  bool RunShell(int row) override;

  // Why there is no local screen although one was asked for (ZK_CONSOLE names
  // no usable terminal, or the terminal went away); empty otherwise.
  const std::string& console_error() const { return error_; }
  const ConsoleCounters& counters() const { return counters_; }

 private:
  enum class WaitEnd { kTime, kKey, kAnyInput };
  int64_t Now() const;
  bool OpenTerminal(const std::string& path);
  void ReadSize();
  void LoseTerminal(const char* reason);
  void ReadInput();
  void SendPending();
  void WaitForOutput(int64_t deadline);
  void ExpireEscape();
  // Waits until deadline (monotonic ns), reading the keyboard meanwhile;
  // true when it ended early for `end`.
  bool WaitUntil(int64_t deadline, WaitEnd end, int line_fd);
  void MaybeFlush(uint32_t tick);

  ConsoleSettings settings_;
  int fd_ = -1;  // the sysop's terminal (own open file description, non-blocking)
  termios original_{};
  int slot_ = -1;
  int resize_fd_ = -1;         // readable after SIGWINCH
  unsigned resizes_seen_ = 0;  // the resizes the screen is drawn for
  std::string error_;
  KeyDecoder decoder_;
  std::deque<KeyPress> keys_;  // the local key buffer
  Presenter presenter_;
  std::string out_;  // terminal bytes not yet taken, from out_sent_ on
  size_t out_sent_ = 0;
  TickClock clock_;
  uint32_t flushed_tick_ = 0;
  ConsoleCounters counters_;
};

// The local console. Headless (nothing drawn, no keys) when there is no
// terminal to use; everything else works the same.
std::unique_ptr<Console> OpenConsole(const ConsoleSettings& settings);

}  // namespace zk
