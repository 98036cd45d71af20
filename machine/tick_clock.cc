#include "machine/tick_clock.h"

#include "machine/platform.h"

namespace zk {
namespace {

// One tick is 65536/1193182 s: the PC's timer chip divides its clock by 65536.
constexpr int64_t kTickNumerator = 65536LL * 1'000'000'000;  // ns * 1193182
constexpr int64_t kTimerHz = 1193182;

}  // namespace

TickClock::TickClock(int64_t anchor_ns, int64_t since_midnight_ns)
    : anchor_ns_(anchor_ns), since_midnight_ns_(since_midnight_ns % kNanosPerDay) {}

uint32_t TickClock::TicksAt(int64_t now_ns) const {
  int64_t of_day = (since_midnight_ns_ + (now_ns - anchor_ns_)) % kNanosPerDay;
  if (of_day < 0) of_day += kNanosPerDay;
  auto ticks = uint32_t((__int128(of_day) * kTimerHz) / kTickNumerator);
  // The BIOS day of 1573040 ticks ends about 0.13 s before the real midnight;
  // the count holds its last value until then.
  return ticks < kTicksPerDay ? ticks : kTicksPerDay - 1;
}

int64_t TickClock::NextBoundary(int64_t now_ns) const {
  int64_t since = since_midnight_ns_ + (now_ns - anchor_ns_);
  int64_t day = since / kNanosPerDay;
  if (since < 0 && since % kNanosPerDay != 0) --day;
  int64_t of_day = since - day * kNanosPerDay;
  __int128 next_tick = (__int128(of_day) * kTimerHz) / kTickNumerator + 1;
  // The first instant that shows tick next_tick: ceil(next_tick * 65536e9 / 1193182).
  int64_t at = int64_t((next_tick * kTickNumerator + kTimerHz - 1) / kTimerHz);
  if (next_tick >= kTicksPerDay || at >= kNanosPerDay) at = kNanosPerDay;  // midnight
  return anchor_ns_ + (day * kNanosPerDay + at) - since_midnight_ns_;
}

}  // namespace zk
