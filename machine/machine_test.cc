#include "machine/machine.h"

#include <gtest/gtest.h>

#include "machine/sim_platform.h"

namespace zk {
namespace {

TEST(ParseInt, ReadsAsTheKitExpects) {
  struct Case {
    const char* text;
    int32_t value;
  } cases[] = {
      {"", 0},          {"   ", 0},   {"-", 0},   {"abc", 0},    {"007", 7},        {"-0", 0},
      {"99999", 99999}, {"  42", 42}, {"-7", -7}, {"12ab", 12},  {"&H1F", 31},      {"&hff", 255},
      {"&H", 0},        {"&", 0},     {"+5", 0},  {" 180", 180}, {"4294967297", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseInt(c.text), c.value) << '"' << c.text << '"';
}

TEST(CharAt, AnswersMinusOneOutsideTheText) {
  EXPECT_EQ(CharAt("ABC", 3), 67);
  EXPECT_EQ(CharAt("ABC", 1), 65);
  EXPECT_EQ(CharAt("ABC", 0), -1);
  EXPECT_EQ(CharAt("ABC", 4), -1);
  EXPECT_EQ(CharAt("ABC", -1), -1);
  EXPECT_EQ(CharAt("", 1), -1);
  EXPECT_EQ(CharAt("\xff", 1), 255);
}

TEST(Machine, DetectAdapterRunsItsTestsOnce) {
  SimPlatform sim;
  Machine machine(sim);
  EXPECT_EQ(machine.DetectAdapter(), 7);
  sim.set_mono(true);
  EXPECT_EQ(machine.DetectAdapter(), 7);
  EXPECT_EQ(machine.adapter_detections(), 1);
}

TEST(Machine, VideoWriteContinuesIntoTheNextRowAndNeverLeavesTheBuffer) {
  SimPlatform sim;
  Machine machine(sim);
  machine.VideoWrite("ABCDE", 1, 79, 0x1b);
  EXPECT_EQ(TextAt(sim.screen(), 1, 79, 2), "AB");
  EXPECT_EQ(TextAt(sim.screen(), 2, 1, 3), "CDE");
  EXPECT_EQ(sim.screen().At(2, 3).attr, 0x1b);
  machine.VideoWrite("XYZ", 25, 79, 7);  // the Z would land past the buffer
  EXPECT_EQ(TextAt(sim.screen(), 25, 79, 2), "XY");
}

TEST(Machine, WaitTicksTakesTheAbsoluteCount) {
  SimPlatform sim;
  Machine machine(sim);
  machine.WaitTicks(0);
  EXPECT_EQ(sim.elapsed(), 0u);
  machine.WaitTicks(-18);
  EXPECT_EQ(sim.elapsed(), 18u);
  machine.WaitTicks(18);
  EXPECT_EQ(sim.elapsed(), 36u);
}

TEST(Machine, ReleaseTimeSliceWaitsForADetectionThenFlushesAndIdles) {
  SimPlatform sim;
  Machine machine(sim);
  machine.ReleaseTimeSlice();  // no selection yet: nothing happens
  EXPECT_EQ(sim.idles, 0);
  EXPECT_EQ(machine.DetectMultitasker(), kPlainDos);
  machine.ReleaseTimeSlice();
  EXPECT_EQ(sim.flushes, 1);
  EXPECT_EQ(sim.idles, 1);
  EXPECT_EQ(sim.elapsed(), 1u) << "an idle pass with no key lasts until the next tick";
  sim.PushKey('a');
  machine.ReleaseTimeSlice();
  EXPECT_EQ(sim.elapsed(), 1u) << "a waiting key ends it at once";
}

TEST(Machine, ReadKeyTakesAndKeyAvailablePeeks) {
  SimPlatform sim;
  Machine machine(sim);
  EXPECT_EQ(machine.ReadKey(), 0);
  sim.PushKey('a');
  int waiting = 0;
  machine.KeyAvailable(waiting);
  EXPECT_EQ(waiting, -1);
  machine.KeyAvailable(waiting);
  EXPECT_EQ(waiting, -1);
  EXPECT_EQ(machine.ReadKey(), 97);
  machine.KeyAvailable(waiting);
  EXPECT_EQ(waiting, 0);
  sim.PushKey(-68);
  EXPECT_EQ(machine.ReadKey(), -68);
}

}  // namespace
}  // namespace zk
