// The BIOS tick count on a system clock: ticks of 65536/1193182 s since local
// midnight, counted on the monotonic clock from an anchor taken at start, so
// setting the wall clock changes nothing and only the real passing of
// midnight sets the count back to 0. Pure arithmetic; the console reads the
// clocks.
#pragma once

#include <cstdint>

namespace zk {

class TickClock {
 public:
  static constexpr int64_t kNanosPerDay = 86'400'000'000'000;

  // At monotonic time anchor_ns, the local time of day was since_midnight_ns.
  TickClock(int64_t anchor_ns, int64_t since_midnight_ns);

  // The tick count at monotonic time now_ns (not before the anchor).
  uint32_t TicksAt(int64_t now_ns) const;
  // The monotonic time of the first change of the count after now_ns.
  int64_t NextBoundary(int64_t now_ns) const;

 private:
  int64_t anchor_ns_;
  int64_t since_midnight_ns_;
};

}  // namespace zk
