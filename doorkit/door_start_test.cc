#include <gtest/gtest.h>

#include <string>

#include "doorkit/door.h"
#include "doorkit/door_test_fixture.h"

namespace zk::testing {
namespace {

using DoorStartTest = DoorTest;

TEST_F(DoorStartTest, LocalSessionOpensNoPortAndShowsLocalMode) {
  line->Type("x");
  Start({.port = "0", .baud = "0 BAUD,N,8,1"});
  EXPECT_EQ(port_mode, -1);
  EXPECT_TRUE(door.local_mode());
  EXPECT_EQ(line->opens, 0);
  EXPECT_FALSE(port.is_open());
  EXPECT_EQ(Text(25, 42, 10), "Local Mode");
  EXPECT_EQ(door.tables().S(32), "0 BAUD,N,8,1");
}

TEST_F(DoorStartTest, WithoutFossilOpensTheUartWithCtsRts) {
  Start();
  EXPECT_EQ(port_mode, 1);
  EXPECT_EQ(door.port_mode(), 1);
  EXPECT_FALSE(door.local_mode());
  EXPECT_EQ(line->opens, 1);
  EXPECT_EQ(line->open_kind, kUartDriver);
  EXPECT_EQ(line->open_port, 1);
  EXPECT_EQ(line->open_flow, 2);
  EXPECT_EQ(port_irq, 0);
  EXPECT_EQ(door.tables().S(32), "38400 Baud");
  EXPECT_EQ(Text(25, 42, 11), "38400 Baud ");
}

TEST_F(DoorStartTest, FossilAnswersAndTagsTheConnectionText) {
  port.set_fossil_present(true);
  Start({.baud = "2400 Baud"});
  EXPECT_EQ(port_mode, 0);
  EXPECT_EQ(line->open_kind, kFossilDriver);
  EXPECT_EQ(port_irq, kFossilSignature);
  EXPECT_EQ(door.tables().S(32), "2400 Baud (Fossil)");
  EXPECT_EQ(Text(25, 42, 18), "2400 Baud (Fossil)");
}

TEST_F(DoorStartTest, PortModeOneNeverAsksForFossil) {
  port.set_fossil_present(true);
  port_mode = 1;
  door.DoorStart(ProgramTables(), port_mode, 2, port_irq);
  EXPECT_EQ(port_mode, 1);
  EXPECT_EQ(line->open_kind, kUartDriver);
  EXPECT_EQ(door.tables().S(32), "38400 Baud");
}

TEST_F(DoorStartTest, PortModeMinusOneWithAPortIsARemoteSessionWithoutPort) {
  port_mode = -1;
  door.DoorStart(ProgramTables(), port_mode, 2, port_irq);
  EXPECT_EQ(port_mode, -1);
  EXPECT_FALSE(door.local_mode());
  EXPECT_EQ(line->opens, 0);
  EXPECT_EQ(Text(25, 42, 10), "38400 Baud");
}

TEST_F(DoorStartTest, CallerReceivesOnlyTheClearScreen) {
  struct Case {
    const char* emulation;
    int parsed;
    std::string bytes;
  } cases[] = {
      {"0", 0, "\f"}, {"", 0, "\f"}, {"1", 1, "\x1b[0m\x1b[2J"}, {"2", 2, "\f"}, {"7", 7, "\f"},
  };
  for (const Case& c : cases) {
    DoorSession s;
    s.Start({.emulation = c.emulation});
    EXPECT_EQ(s.door.emulation(), c.parsed) << c.emulation;
    EXPECT_EQ(s.line->sent, c.bytes) << c.emulation;
  }
}

TEST_F(DoorStartTest, LeavesAnEmptyWindowWithTheCursorHome) {
  sim.screen().VideoWrite(std::string(80 * 25, '#'), 1, 1, 0x4f);
  Start();
  for (int row = 1; row <= 23; ++row) EXPECT_EQ(Row(row), std::string(80, ' ')) << row;
  EXPECT_EQ(screen().cursor_row0(), 0);
  EXPECT_EQ(screen().cursor_col0(), 0);
  EXPECT_EQ(door.writer().cursor_row(), 1);
  EXPECT_EQ(door.writer().cursor_col(), 1);
  EXPECT_EQ(door.writer().attribute(), 7);  // the ANSI clear ends in a reset
}

TEST_F(DoorStartTest, WorksOnItsOwnCopyOfTheTables) {
  DoorTables tables = ProgramTables();
  Start(tables);
  tables.S(30) = "Somebody Else";
  tables.N(17) = 0;
  door.DoorClearScreen();
  EXPECT_EQ(Text(25, 2, 8), "John Doe");
}

TEST_F(DoorStartTest, MinutesBecomeTheAllowance) {
  struct Case {
    const char* minutes;
    int32_t seconds;
  } cases[] = {{"180", 10800}, {" 30", 1800}, {"5x", 300}};
  for (const Case& c : cases) {
    DoorSession s;
    s.Start({.minutes = c.minutes});
    EXPECT_EQ(s.door.time_allowed(), c.seconds) << c.minutes;
    // SessionStart is one unit early, so the fresh session shows all of it.
    EXPECT_EQ(s.door.TimeLeft(), c.seconds - 1) << c.minutes;
  }
}

TEST_F(DoorStartTest, NoMinutesEndTheSessionAtTheFirstCheck) {
  EXPECT_TRUE(EndsSession([&] { Start({.minutes = "none"}); }));
  EXPECT_NE(line->sent.find("Time Limit Exceeded"), std::string::npos);
}

TEST_F(DoorStartTest, MonochromeAdapterSelectsTheMonoSegment) {
  sim.set_mono(true);
  Start();
  EXPECT_EQ(machine.video_segment(), kMonoSegment);
  // A mono screen keeps attribute 7 whatever colour the caller is sent.
  door.DoorPrint("\x1b[34;43m");
  EXPECT_EQ(door.writer().attribute(), 7);

  DoorSession colour;
  colour.Start();
  EXPECT_EQ(colour.machine.video_segment(), kColourSegment);
}

TEST_F(DoorStartTest, ALostCarrierAtStartEndsTheSession) {
  line->carrier = false;
  EXPECT_TRUE(EndsSession([&] { Start(); }));
  EXPECT_EQ(line->closes, 1);
}

TEST_F(DoorStartTest, PurgeInputDiscardsLineBytesAndLocalKeys) {
  Start();
  line->Type("abc");
  sim.PushText("xy");
  sim.PushKey(-59);
  door.DoorPurgeInput();
  EXPECT_TRUE(line->typed.empty());
  EXPECT_FALSE(sim.KeyWaiting());
}

TEST_F(DoorStartTest, PurgeInputInALocalSessionTouchesOnlyTheKeyboard) {
  Start({.port = "0"});
  line->Type("abc");
  sim.PushText("xy");
  door.DoorPurgeInput();
  EXPECT_EQ(line->typed.size(), 3u);
  EXPECT_FALSE(sim.KeyWaiting());
}

TEST_F(DoorStartTest, PauseFlushesAndEndsAtALocalKey) {
  Start();
  const int flushes = sim.flushes;
  const uint64_t before = sim.elapsed();
  sim.At(sim.ticks() + 30, [&] { sim.PushKey(' '); });
  door.Pause(182);
  EXPECT_GT(sim.flushes, flushes);
  EXPECT_EQ(sim.elapsed() - before, 30u);

  sim.ReadKey();
  const uint64_t again = sim.elapsed();
  door.Pause(182);
  EXPECT_EQ(sim.elapsed() - again, 182u);
}

}  // namespace
}  // namespace zk::testing
