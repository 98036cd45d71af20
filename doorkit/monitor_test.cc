#include <gtest/gtest.h>

#include <string>

#include "doorkit/door.h"
#include "doorkit/door_test_fixture.h"

namespace zk::testing {
namespace {

using MonitorTest = DoorTest;

// The program's tables without the low-time warning, so that only the end
// under test sends anything.
DoorTables Quiet(const TestCaller& caller) {
  DoorTables tables = ProgramTables(caller);
  tables.N(13) = 0;
  return tables;
}

TEST(SessionClock, ASessionCrossingMidnightEndsOnTime) {
  // 23:59, ten minutes allowed.
  DoorSession s(kTicksPerDay - 18 * 60);
  s.Start(Quiet({.minutes = "10"}));
  EXPECT_EQ(s.Text(25, 72, 9), " 10 min. ");
  const uint64_t start = s.sim.elapsed();
  bool ended = false;
  while (!ended && s.sim.elapsed() - start < 18 * 3600) {
    s.sim.Advance(18);
    try {
      s.door.DoorPrint("");
    } catch (const SessionEnded& end) {
      EXPECT_EQ(end.exit_code, 0);
      ended = true;
    }
  }
  ASSERT_TRUE(ended) << "the session never ended";
  EXPECT_LT(s.sim.ticks(), 18u * 60 * 15) << "the clock should have passed midnight";
  const double minutes = double(s.sim.elapsed() - start) / 18 / 60;
  EXPECT_NEAR(minutes, 10.0, 0.1);
  EXPECT_NE(s.line->sent.find("Time Limit Exceeded"), std::string::npos);
}

TEST(SessionClock, MidnightDoesNotChangeTheTimeLeft) {
  DoorSession s(kTicksPerDay - 18 * 2);
  s.Start(Quiet({.minutes = "10"}));
  const int32_t before = s.door.TimeLeft();
  s.sim.Advance(18 * 4);  // across midnight
  EXPECT_EQ(s.door.TimeLeft(), before - 4);
}

TEST_F(MonitorTest, TimeLeftOneGoesOnAndZeroEnds) {
  Start(Quiet({.minutes = "1"}));
  sim.Advance(18 * 58);
  EXPECT_EQ(door.TimeLeft(), 1);
  door.DoorUpdateStatus(0);
  EXPECT_EQ(Text(25, 72, 8), " 1 min. ");
  sim.Advance(18);
  EXPECT_EQ(door.TimeLeft(), 0);
  EXPECT_TRUE(EndsSession([&] { door.DoorUpdateStatus(0); }));
}

TEST_F(MonitorTest, TimeLimitEndSendsBellAndTextThenHangsUp) {
  Start(Quiet({.minutes = "1"}));
  line->TakeSent();
  sim.Advance(18 * 59);
  std::string during_hang_up;
  sim.At(sim.ticks() + 10, [&] { during_hang_up = Row(25); });
  const uint64_t before = sim.elapsed();
  EXPECT_TRUE(EndsSession([&] { door.DoorPrint(""); }));

  const std::string& limit_text = door.tables().S(19);
  EXPECT_EQ(line->sent, "\a" + limit_text + "\x1b[0m");
  EXPECT_EQ(Text(24, 70, 10), "Exceeded  ");
  EXPECT_EQ(AttrAt(24, 70), 27);
  EXPECT_EQ(Text(24, 1, 20), door.tables().S(24).substr(0, 20));
  EXPECT_EQ(during_hang_up.substr(32, 14), " Hanging Up...");
  EXPECT_EQ(line->dtr_changes, (std::vector<bool>{false, true}));
  EXPECT_EQ(sim.elapsed() - before, 55u);
  EXPECT_EQ(Text(25, 29, 21), "  Returning to BBS...");
  // The text reached the local screen as well.
  bool shown = false;
  for (int row = 1; row <= 23; ++row) {
    shown |= Row(row).find("**** Time Limit Exceeded. Call Back Tomorrow ****") == 0;
  }
  EXPECT_TRUE(shown);
}

TEST_F(MonitorTest, TimeLimitInALocalSessionTouchesNoPort) {
  Start(Quiet({.port = "0", .minutes = "1"}));
  sim.Advance(18 * 59);
  const uint64_t before = sim.elapsed();
  EXPECT_TRUE(EndsSession([&] { door.DoorPrint(""); }));
  EXPECT_EQ(line->opens, 0);
  EXPECT_TRUE(line->dtr_changes.empty());
  EXPECT_EQ(sim.elapsed(), before);
}

TEST_F(MonitorTest, LowTimeWarningComesOnce) {
  Start({.minutes = "3"});
  line->TakeSent();
  sim.Advance(18 * 59);
  door.DoorPrint("");
  EXPECT_EQ(line->TakeSent(), "");  // 120 left: not below the threshold
  sim.Advance(18);
  door.DoorPrint("");
  const std::string warning = "\a\r\n" + door.tables().S(29) + "\r\n";
  EXPECT_EQ(line->TakeSent(), warning);
  bool shown = false;
  for (int row = 1; row <= 23; ++row) {
    shown |= Row(row).find("**** Warning: Less than 2 minutes remaining this call.") == 0;
  }
  EXPECT_TRUE(shown);
  for (int i = 0; i < 50; ++i) {
    sim.Advance(18);
    door.DoorPrint("");
  }
  EXPECT_EQ(line->TakeSent(), "");
}

TEST_F(MonitorTest, LowTimeWarningOffForZeroOrNegativeThreshold) {
  for (int threshold : {0, -5}) {
    DoorSession s;
    DoorTables tables = ProgramTables({.minutes = "1"});
    tables.N(13) = threshold;
    s.Start(tables);
    s.sim.Advance(18 * 58);
    s.door.DoorPrint("");
    EXPECT_EQ(s.line->sent.find("Less than"), std::string::npos) << threshold;
  }
}

TEST_F(MonitorTest, CarrierLossShowsItsMessageWaitsAndReturns) {
  Start();
  line->TakeSent();
  line->carrier = false;
  std::string during_wait;
  sim.At(sim.ticks() + 5, [&] { during_wait = Row(25); });
  const uint64_t before = sim.elapsed();
  EXPECT_TRUE(EndsSession([&] { door.DoorSysopKeys(); }));
  EXPECT_EQ(during_wait.substr(23, 31), "No Carrier, Communication Lost.");
  EXPECT_EQ(sim.elapsed() - before, 18u);
  EXPECT_TRUE(line->dtr_changes.empty());  // the line is gone already
  EXPECT_EQ(line->sent, "");               // the reset is dropped on a dead line
  EXPECT_EQ(line->closes, 1);
  EXPECT_EQ(Text(25, 29, 21), "  Returning to BBS...");
}

TEST_F(MonitorTest, CarrierIsNotWatchedWhenSwitchedOff) {
  DoorTables tables = ProgramTables();
  tables.N(7) = 0;
  Start(tables);
  line->carrier = false;
  door.DoorSysopKeys();
  EXPECT_EQ(line->closes, 0);
}

TEST_F(MonitorTest, HangUpDropsDtrOnlyOutsideLocalMode) {
  Start();
  const uint64_t before = sim.elapsed();
  door.DoorHangUp();
  EXPECT_EQ(line->dtr_changes, (std::vector<bool>{false, true}));
  EXPECT_EQ(sim.elapsed() - before, 55u);
  EXPECT_EQ(Text(25, 33, 14), " Hanging Up...");

  DoorSession local;
  local.Start({.port = "0"});
  const uint64_t local_before = local.sim.elapsed();
  local.door.DoorHangUp();
  EXPECT_EQ(local.sim.elapsed(), local_before);
  EXPECT_EQ(local.Text(25, 33, 14), " Hanging Up...");
}

TEST_F(MonitorTest, RawPrintAndRemoteSendRunNoTimeCheck) {
  Start(Quiet({.minutes = "1"}));
  line->TakeSent();
  sim.Advance(18 * 120);
  door.DoorPrintRaw("raw");
  EXPECT_EQ(line->TakeSent(), "raw");
  EXPECT_EQ(Text(1, 1, 3), "raw");
  door.DoorSendRemote("remote");
  door.DoorBell();
  EXPECT_EQ(line->TakeSent(), "remote\a");
  EXPECT_EQ(Text(1, 4, 6), "      ");  // not on the local screen
  EXPECT_EQ(Text(25, 72, 8), " 1 min. ");
}

TEST_F(MonitorTest, RemoteSendWithoutAPortSendsNothing) {
  Start({.port = "0"});
  door.DoorSendRemote("x");
  door.DoorBell();
  EXPECT_EQ(line->sent, "");
  EXPECT_EQ(Row(1), std::string(80, ' '));
}

}  // namespace
}  // namespace zk::testing
