#include "machine/tick_clock.h"

#include <gtest/gtest.h>

#include <random>

#include "machine/platform.h"

namespace zk {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

TEST(TickClock, CountsBiosTicksFromMidnight) {
  TickClock clock(5 * kSecond, 0);  // started at midnight, monotonic 5 s
  EXPECT_EQ(clock.TicksAt(5 * kSecond), 0u);
  EXPECT_EQ(clock.TicksAt(6 * kSecond), 18u);  // 18.2 ticks a second
  EXPECT_EQ(clock.TicksAt(5 * kSecond + 3600 * kSecond), 65543u);
  // Started at noon.
  TickClock noon(0, 43200 * kSecond);
  EXPECT_EQ(noon.TicksAt(0), 786521u);
}

TEST(TickClock, WrapsOnlyAtTheRealMidnight) {
  TickClock clock(0, TickClock::kNanosPerDay - 2 * kSecond);  // 23:59:58
  EXPECT_EQ(clock.TicksAt(0), 1573006u);
  // The BIOS day of 1573040 ticks ends 0.13 s before midnight; the count holds.
  EXPECT_EQ(clock.TicksAt(2 * kSecond - 200'000'000), kTicksPerDay - 1);
  EXPECT_EQ(clock.TicksAt(2 * kSecond - 1), kTicksPerDay - 1);
  EXPECT_EQ(clock.TicksAt(2 * kSecond), 0u);
  EXPECT_EQ(clock.TicksAt(3 * kSecond), 18u);
  EXPECT_EQ(clock.NextBoundary(2 * kSecond - 10), 2 * kSecond) << "midnight is a boundary";
  // A day later it wraps again.
  EXPECT_EQ(clock.TicksAt(2 * kSecond + TickClock::kNanosPerDay), 0u);
  EXPECT_EQ(clock.TicksAt(2 * kSecond + TickClock::kNanosPerDay - 1), kTicksPerDay - 1);
}

TEST(TickClock, NextBoundaryIsWhereTheCountChanges) {
  std::mt19937_64 rng(18);
  for (int i = 0; i < 20000; ++i) {
    int64_t start_of_day = int64_t(rng() % uint64_t(TickClock::kNanosPerDay));
    TickClock clock(int64_t(rng() % (1000 * kSecond)), start_of_day);
    int64_t now = int64_t(rng() % uint64_t(3 * TickClock::kNanosPerDay));
    int64_t next = clock.NextBoundary(now);
    ASSERT_GT(next, now);
    if (clock.TicksAt(now) != kTicksPerDay - 1) {
      ASSERT_LE(next - now, 54'925'494 + 1) << "a tick is 65536/1193182 s";
    }
    ASSERT_EQ(clock.TicksAt(next - 1), clock.TicksAt(now)) << now;
    ASSERT_NE(clock.TicksAt(next), clock.TicksAt(now)) << now;
  }
}

}  // namespace
}  // namespace zk
