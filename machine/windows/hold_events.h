// While one lives, a Ctrl+C, Ctrl+Break or console close waits before it ends
// the process (the Windows form of holding the fatal signals off).
#pragma once

namespace zk {

class HoldConsoleEvents {
 public:
  HoldConsoleEvents();
  ~HoldConsoleEvents();
  HoldConsoleEvents(const HoldConsoleEvents&) = delete;
  HoldConsoleEvents& operator=(const HoldConsoleEvents&) = delete;
};

}  // namespace zk
