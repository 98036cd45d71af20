#include "machine/sim_platform.h"

#include <cstdlib>

namespace zk {

void SimPlatform::PushText(const std::string& text) {
  for (unsigned char c : text) PushKey(c);
}

int SimPlatform::AltKeyUp() {
  bool held = alt_forced_ || (!keys_.empty() && keys_.front().alt);
  return held ? 0 : -1;
}

int SimPlatform::ReadKey() {
  if (keys_.empty()) return 0;
  int code = keys_.front().code;
  keys_.pop_front();
  return code;
}

void SimPlatform::Tick() {
  ticks_ = ticks_ + 1 >= kTicksPerDay ? 0 : ticks_ + 1;
  ++elapsed_;
  // Events at or before the new reading fire; an event scheduled past
  // midnight is written as its tick of the new day.
  while (!events_.empty() && events_.begin()->first <= ticks_) {
    auto fn = std::move(events_.begin()->second);
    events_.erase(events_.begin());
    fn();
  }
}

void SimPlatform::Advance(uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) Tick();
}

void SimPlatform::WaitTicks(int n) { Advance(uint32_t(std::abs(n))); }

bool SimPlatform::WaitTicksOrKey(int n) {
  for (int i = 0; i < std::abs(n); ++i) {
    if (!keys_.empty()) return true;
    Tick();
  }
  return !keys_.empty();
}

void SimPlatform::Idle(int) {
  ++idles;
  if (keys_.empty()) Tick();
}

bool SimPlatform::RunShell(int row) {
  ++shells_run;
  shell_row = row;
  if (on_shell) on_shell();
  return shell_ok_;
}

std::string RowText(const Screen& screen, int row) { return TextAt(screen, row, 1, kScreenCols); }

std::string TextAt(const Screen& screen, int row, int col, int length) {
  std::string out;
  for (int i = 0; i < length && col + i <= kScreenCols; ++i) out += char(screen.At(row, col + i).ch);
  return out;
}

}  // namespace zk
