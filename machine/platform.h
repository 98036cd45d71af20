// The operating-system side of the machine services: the sysop's keyboard and
// terminal, the timer, and idling. Two implementations: the real one for POSIX
// terminals (console.h) and a simulated one for tests (sim_platform.h).
#pragma once

#include <cstdint>

#include "machine/screen.h"

namespace zk {

// BIOS timer: ticks of 65536/1193182 s since local midnight, wrapping after a day.
inline constexpr uint32_t kTicksPerDay = 1573040;

class Platform {
 public:
  virtual ~Platform() = default;

  // The video memory. Only the presenter reads it; everything else writes it.
  Screen& screen() { return screen_; }

  // Keyboard, as the BIOS keyboard services answer.
  // 0 while the Alt key counts as held, -1 otherwise.
  virtual int AltKeyUp() = 0;
  // 0 when no key waits; else the key is taken: its character code 1..255, or
  // minus its scan code for a key without one.
  virtual int ReadKey() = 0;
  virtual bool KeyWaiting() = 0;

  // Timer.
  virtual uint32_t TickCount() = 0;
  // Returns at the |n|-th tick boundary from now (between |n|-1 and |n| ticks).
  virtual void WaitTicks(int n) = 0;
  // Like WaitTicks, but a local key ends the wait early; true if one did.
  virtual bool WaitTicksOrKey(int n) = 0;
  // Gives up the processor until a local key, input on line_fd (-1: none) or
  // the next tick, whichever comes first.
  virtual void Idle(int line_fd) = 0;

  // Shows what changed in the video memory since the last flush.
  virtual void Flush() = 0;
  // True when a local terminal shows the screen and gives the keys.
  virtual bool HasTerminal() const = 0;
  // The sysop asked for a monochrome screen.
  virtual bool MonoRequested() const = 0;
  // Runs the sysop's shell on the local terminal, the terminal in its normal
  // mode for the shell's time, from screen row `row` (1-based). Returns false
  // when no shell could be started (nothing to show it on, or exec failed).
  virtual bool RunShell(int row) = 0;

 private:
  Screen screen_;
};

}  // namespace zk
