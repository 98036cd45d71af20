#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doorkit/door_test_fixture.h"

namespace zk::testing {
namespace {

constexpr int kF1 = -59;
constexpr int kAltQ = -16;
constexpr int kAltR = -19, kAltX = -45, kAltH = -35, kAltJ = -36, kAltC = -46;
constexpr int kAltMinus = -130, kAltEquals = -131;
constexpr int kTicksPerUnit = 18;

// How often `what` occurs in `text`.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A remote ANSI caller on port 1, the line emptied of the start-up output.
class KeysTest : public DoorTest {
 protected:
  void StartWith(const DoorTables& tables) {
    Start(tables);
    line->TakeSent();
  }
  void StartRemote() { StartWith(ProgramTables()); }
  std::string TimeField() { return Text(25, 72, 9); }
};

TEST_F(KeysTest, PollKeyGivesLocalKeysFirstThenTheCallersBytes) {
  StartRemote();
  line->Type(std::string("\0A", 2));
  sim.PushKey(kF1);
  sim.PushKey('z');

  EXPECT_EQ(door.DoorPollKey(), std::string("\0;", 2)) << "F1: character 0 and scan code 59";
  EXPECT_EQ(door.DoorPollKey(), "z");
  EXPECT_EQ(line->typed.size(), 2u) << "the caller's bytes wait while local keys are pending";
  EXPECT_EQ(door.DoorPollKey(), std::string(1, '\0')) << "a caller's 0 is one character";
  EXPECT_EQ(door.DoorPollKey(), "A");
  EXPECT_EQ(door.DoorPollKey(), "");
}

TEST_F(KeysTest, KeyWaitingAnswersForEitherSideWithoutTakingTheKey) {
  StartRemote();
  EXPECT_EQ(door.DoorKeyWaiting(), 0);
  line->Type("x");
  EXPECT_NE(door.DoorKeyWaiting(), 0);
  sim.PushKey('y');
  EXPECT_EQ(door.DoorKeyWaiting(), 1);
  EXPECT_EQ(door.DoorGetKey(), "y");
  EXPECT_EQ(door.DoorGetKey(), "x");
}

TEST_F(KeysTest, GetKeyWaitsForAKeyOnTheVirtualClock) {
  StartRemote();
  const uint32_t start = sim.ticks();
  sim.At(start + 40, [&] { line->Type("k"); });
  EXPECT_EQ(door.DoorGetKey(), "k");
  EXPECT_EQ(sim.ticks(), start + 40);
  EXPECT_GT(sim.idles, 0) << "the wait gives up the processor";
}

TEST_F(KeysTest, CallersBytesNeverActAsSysopCommands) {
  StartRemote();
  // ESC and a letter is how a terminal sends Alt; the high-bit form too.
  const std::string bytes =
      "\x1bh\x1bj\x1b"
      "c\x1br\x1bx\x1b-\x1b=\xe8\xea";
  line->Type(bytes);
  const int32_t start = door.session_start();
  std::string got;
  for (size_t i = 0; i < bytes.size(); ++i) got += door.DoorGetKey();

  EXPECT_EQ(got, bytes) << "every byte reaches the door as an ordinary key";
  EXPECT_TRUE(line->dtr_changes.empty()) << "no hang-up";
  EXPECT_EQ(sim.shells_run, 0);
  EXPECT_EQ(door.session_start(), start) << "no time key";
  EXPECT_EQ(door.tables().N(16), 0);
  EXPECT_EQ(line->sent.find("Chat"), std::string::npos);
  EXPECT_EQ(line->sent, "") << "nothing was shown to the caller";
}

TEST_F(KeysTest, WithCallerKeysOffTheCallersBytesStayUnread) {
  StartRemote();
  door.set_caller_keys(false);
  line->Type("4\r");
  EXPECT_EQ(door.DoorKeyWaiting(), 0);
  EXPECT_EQ(door.DoorPollKey(), "");

  sim.At(sim.ticks() + 30, [&] { sim.PushKey('7'); });
  EXPECT_EQ(door.DoorGetKey(), "7");
  EXPECT_EQ(std::string(line->typed.begin(), line->typed.end()), "4\r");

  door.set_caller_keys(true);
  EXPECT_EQ(door.DoorGetKey(), "4");
}

TEST_F(KeysTest, WithCallerKeysOffTheSessionLimitsStillHold) {
  DoorTables tables = ProgramTables();
  tables.S(35) = "1";
  StartWith(tables);
  door.set_caller_keys(false);
  line->Type("x");
  EXPECT_TRUE(EndsSession([&] { door.DoorGetKey(); }));
  EXPECT_NE(line->sent.find("Time Limit Exceeded"), std::string::npos);
  EXPECT_EQ(line->typed.size(), 1u);
}

// Each Alt command with its condition held and not held.
struct AltCase {
  const char* name;
  int key;
  int setting;  // the entry that makes the condition fail, 0 for none
  int16_t off;  // its failing value
};

const AltCase kEndingCommands[] = {
    {"Alt+R", kAltR, 12, 0},
    {"Alt+X", kAltX, 12, 0},
    {"Alt+H", kAltH, 0, 0},
};

TEST_F(KeysTest, ReturnCommandsEndTheSessionOnlyWhenAllowed) {
  for (const AltCase& c : kEndingCommands) {
    SCOPED_TRACE(c.name);
    {
      DoorSession s;
      s.Start();
      s.sim.PushKey(c.key, true);
      EXPECT_TRUE(EndsSession([&] { s.door.DoorSysopKeys(); }));
      const std::vector<bool> dtr =
          c.key == kAltH ? std::vector<bool>{false, true} : std::vector<bool>{};
      EXPECT_EQ(s.line->dtr_changes, dtr);
    }
    if (c.setting != 0) {
      DoorSession s;
      DoorTables tables = ProgramTables();
      tables.N(c.setting) = c.off;
      s.Start(tables);
      s.sim.PushKey(c.key, true);
      s.door.DoorSysopKeys();
      EXPECT_FALSE(s.sim.KeyWaiting()) << "the key is taken all the same";
      EXPECT_EQ(s.line->closes, 0);
    }
  }
}

TEST_F(KeysTest, HangUpShowsItsMessageAndHoldsDtrLow) {
  StartRemote();
  sim.PushKey(kAltH, true);
  std::string status_during_hang_up;
  sim.At(sim.ticks() + 10, [&] { status_during_hang_up = Row(25); });
  const uint32_t start = sim.ticks();
  EXPECT_TRUE(EndsSession([&] { door.DoorSysopKeys(); }));
  EXPECT_NE(status_during_hang_up.find(" Hanging Up..."), std::string::npos);
  EXPECT_FALSE(line->dtr_changes.empty());
  EXPECT_EQ(sim.ticks() - start, 55u) << "DTR low for DoorSettings(1) ticks";
  EXPECT_NE(Row(25).find("Returning to BBS"), std::string::npos);
}

const AltCase kTimeKeys[] = {
    {"Alt+- allowed", kAltMinus, 0, 0},        {"Alt+= allowed", kAltEquals, 0, 0},
    {"Alt+- time keys off", kAltMinus, 14, 0}, {"Alt+= time keys off", kAltEquals, 14, 0},
    {"Alt+- paused field", kAltMinus, 9, 0},   {"Alt+= paused field", kAltEquals, 9, 0},
};

TEST_F(KeysTest, TimeKeysMoveTheTimeFieldAtTheNextCheck) {
  for (const AltCase& c : kTimeKeys) {
    SCOPED_TRACE(c.name);
    DoorSession s;
    DoorTables tables = ProgramTables();
    if (c.setting != 0) tables.N(c.setting) = c.off;
    s.Start(tables);
    s.sim.Advance(5 * 60 * kTicksPerUnit);  // well past the session's first minute
    s.door.DoorUpdateStatus(0);
    const int32_t before = s.door.TimeLeft();
    const std::string field = TextAt(s.screen(), 25, 72, 9);

    s.sim.PushKey(c.key, true);
    s.door.DoorSysopKeys();
    EXPECT_FALSE(s.sim.KeyWaiting());
    EXPECT_EQ(TextAt(s.screen(), 25, 72, 9), field) << "no display change at once";

    const int expected = c.setting != 0 ? 0 : c.key == kAltMinus ? -60 : 60;
    EXPECT_EQ(s.door.TimeLeft() - before, expected);
    s.door.DoorPrint("");  // the next time check
    if (c.setting == 0) {
      const std::string want = c.key == kAltMinus ? " 54 min. " : " 56 min. ";
      EXPECT_EQ(TextAt(s.screen(), 25, 72, 9), want);
    }
  }
}

TEST_F(KeysTest, AMinuteGivenEarlyOrNearMidnightNeverEndsTheSession) {
  struct Case {
    const char* name;
    uint32_t start_tick;
    uint32_t wait_ticks;
  } cases[] = {
      {"at once", kMorningTick, 0},
      {"after 30 seconds", kMorningTick, 30 * kTicksPerUnit},
      {"after 2 minutes", kMorningTick, 120 * kTicksPerUnit},
      {"started before midnight, given after it", kTicksPerDay - 30 * kTicksPerUnit,
       90 * kTicksPerUnit},
      {"started before midnight, given at once", kTicksPerDay - 30 * kTicksPerUnit, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoorSession s(c.start_tick);
    s.Start();
    s.sim.Advance(c.wait_ticks);
    const int32_t before = s.door.TimeLeft();
    for (int i = 0; i < 3; ++i) {
      s.sim.PushKey(kAltEquals, true);
      s.door.DoorSysopKeys();
    }
    EXPECT_EQ(s.door.TimeLeft(), before + 180);
    s.door.DoorUpdateStatus(0);  // would end a session that reads as a day old
    EXPECT_EQ(s.line->closes, 0);
  }
}

TEST_F(KeysTest, AddingAMinuteReArmsTheLowTimeWarning) {
  DoorTables tables = ProgramTables();
  tables.S(35) = "2";  // 119 seconds left: the warning comes at start
  StartWith(tables);
  const std::string warning = "Less than 2 minutes remaining";
  door.DoorPrint("");
  EXPECT_EQ(Count(line->sent, warning), 0) << "already given during start-up";

  sim.PushKey(kAltEquals, true);
  door.DoorSysopKeys();
  door.DoorPrint("");
  EXPECT_EQ(Count(line->sent, warning), 0) << "179 seconds left: above the threshold";

  sim.Advance(61 * kTicksPerUnit);
  door.DoorPrint("");
  EXPECT_EQ(Count(line->sent, warning), 1) << "below it again: warned once more";
  door.DoorPrint("");
  EXPECT_EQ(Count(line->sent, warning), 1);
}

TEST_F(KeysTest, ChatKeyStartsAChatOnlyOutsideOne) {
  StartRemote();
  sim.PushKey(kAltC, true);
  // The chat purges what waits, so the sysop's ESC comes a tick later.
  sim.At(sim.ticks() + 1, [&] { sim.PushKey(27); });
  door.DoorSysopKeys();
  EXPECT_EQ(Count(line->sent, "Sysop Chat Mode Entered..."), 1);
  EXPECT_EQ(Count(line->sent, "Sysop Chat Mode Ended."), 1);

  DoorSession s;
  DoorTables tables = ProgramTables();
  tables.N(16) = 1;
  s.Start(tables);
  s.line->TakeSent();
  s.sim.PushKey(kAltC, true);
  s.door.DoorSysopKeys();
  EXPECT_EQ(s.line->sent, "");
  EXPECT_FALSE(s.sim.KeyWaiting());
}

TEST_F(KeysTest, AnyOtherKeyWhileAltIsHeldIsTakenAndDropped) {
  StartRemote();
  sim.PushKey(kAltQ, true);
  sim.PushKey('b');
  EXPECT_EQ(door.DoorGetKey(), "b") << "the door never sees Alt+Q";

  sim.SetAltHeld(true);  // an ordinary key already waiting while Alt is held
  sim.PushKey('c');
  door.DoorSysopKeys();
  EXPECT_FALSE(sim.KeyWaiting());
  sim.SetAltHeld(false);
  EXPECT_EQ(line->sent, "");
}

TEST_F(KeysTest, LostCarrierEndsTheSessionAfterTheCommand) {
  StartRemote();
  line->carrier = false;
  sim.PushKey(kAltJ, true);
  EXPECT_TRUE(EndsSession([&] { door.DoorSysopKeys(); }));
  EXPECT_EQ(sim.shells_run, 1) << "the command runs first";
  EXPECT_TRUE(line->dtr_changes.empty()) << "DTR is not dropped on a dead line";

  DoorSession watch_off;
  DoorTables tables = ProgramTables();
  tables.N(7) = 0;
  watch_off.Start(tables);
  watch_off.line->carrier = false;
  watch_off.door.DoorSysopKeys();
  EXPECT_EQ(watch_off.line->closes, 0);
}

TEST_F(KeysTest, LostCarrierEndsAKeyWait) {
  StartRemote();
  const uint32_t start = sim.ticks();
  sim.At(start + 100, [&] { line->carrier = false; });
  std::string status;
  sim.At(start + 105, [&] { status = Row(25); });
  EXPECT_TRUE(EndsSession([&] { door.DoorGetKey(); }));
  EXPECT_NE(status.find("No Carrier, Communication Lost."), std::string::npos);
  EXPECT_EQ(sim.ticks(), start + 100 + 18) << "DoorSettings(4) ticks after the message";
  EXPECT_EQ(line->closes, 1);
}

// The inactivity watch of one key wait, on the virtual clock. Events at tick
// t see the state after every pass before t.
class InactivityTest : public KeysTest {
 protected:
  static constexpr char kWarning[] = "**** Warning - User inactivity timeout in 30 seconds.";
  static constexpr char kHangUp[] = "**** User inactivity timeout, Hanging Up...";

  void StartWithLimit(int16_t limit) {
    DoorTables tables = ProgramTables();
    tables.S(35) = "600";
    tables.N(3) = limit;
    StartWith(tables);
    wait_start = sim.ticks();
    ASSERT_EQ(wait_start % kTicksPerUnit, 0u);
  }
  // Records how many warnings and hang-up texts the caller has at `units`
  // after the wait began, plus `ticks`.
  void Note(uint32_t units, uint32_t ticks, std::string* out) {
    sim.At(wait_start + units * kTicksPerUnit + ticks, [this, out] { *out = line->sent; });
  }

  uint32_t wait_start = 0;
};

TEST_F(InactivityTest, WarnsOnceAfter969UnitsAndHangsUpAfter999) {
  StartWithLimit(999);
  std::string at_970, after_970, at_1000;
  Note(970, 0, &at_970);
  Note(970, 1, &after_970);
  Note(1000, 0, &at_1000);

  EXPECT_TRUE(EndsSession([&] { door.DoorWaitKey(); }));

  EXPECT_EQ(Count(at_970, kWarning), 0) << "969 units idle: no warning yet";
  EXPECT_EQ(after_970, "\a\r\n\r\n" + std::string(kWarning) + "\r\n");
  EXPECT_EQ(Count(at_1000, kHangUp), 0) << "999 units idle: still waiting";
  EXPECT_EQ(Count(line->sent, kWarning), 1);
  EXPECT_EQ(Count(line->sent, kHangUp), 1);
  EXPECT_EQ(line->dtr_changes, (std::vector<bool>{false, true}));
  // 1000 units, then 54 ticks before the hang-up and 55 with DTR low.
  EXPECT_EQ(sim.ticks() - wait_start, 1000u * kTicksPerUnit + 54 + 55);
}

TEST_F(InactivityTest, SmallLimitsWarnAtTheFirstIdlePass) {
  struct Case {
    int16_t limit;
    uint32_t warned_by_tick;  // after the wait began
  } cases[] = {
      {29, 2},  // idle 0 > -1: the very first pass
      {5, 2},
      {30, kTicksPerUnit + 1},  // idle must exceed 0: one unit later
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    DoorSession s;
    DoorTables tables = ProgramTables();
    tables.N(3) = c.limit;
    s.Start(tables);
    s.line->TakeSent();
    const uint32_t start = s.sim.ticks();
    std::string before, by;
    s.sim.At(start + c.warned_by_tick - 1, [&] { before = s.line->sent; });
    s.sim.At(start + c.warned_by_tick, [&] { by = s.line->sent; });
    s.sim.At(start + c.warned_by_tick + 1, [&] { s.sim.PushKey('k'); });
    EXPECT_EQ(s.door.DoorGetKey(), "k");
    EXPECT_EQ(Count(before, kWarning), 0);
    EXPECT_EQ(Count(by, kWarning), 1);
  }
}

TEST_F(InactivityTest, EachWaitCountsAfresh) {
  StartWithLimit(999);
  sim.At(wait_start + 900 * kTicksPerUnit, [&] { line->Type("a"); });
  EXPECT_EQ(door.DoorGetKey(), "a");
  const uint32_t second_start = sim.ticks();
  sim.At(second_start + 960 * kTicksPerUnit, [&] { line->Type("b"); });
  EXPECT_EQ(door.DoorGetKey(), "b");
  EXPECT_EQ(Count(line->sent, kWarning), 0) << "neither wait reached 970 idle units";
}

TEST_F(InactivityTest, IdleCountSurvivesMidnight) {
  DoorSession s(kTicksPerDay - 500 * kTicksPerUnit);
  DoorTables tables = ProgramTables();
  tables.N(3) = 999;
  s.Start(tables);
  s.line->TakeSent();
  const uint64_t start = s.sim.elapsed();
  EXPECT_TRUE(EndsSession([&] { s.door.DoorWaitKey(); }));
  EXPECT_EQ(Count(s.line->sent, kWarning), 1);
  EXPECT_EQ(Count(s.line->sent, kHangUp), 1);
  // A day holds 87391 units and a little: the count may run up to one unit long.
  const uint64_t idle_ticks = s.sim.elapsed() - start - 54 - 55;
  EXPECT_GE(idle_ticks, 999u * kTicksPerUnit);
  EXPECT_LE(idle_ticks, 1001u * kTicksPerUnit);
}

// A chat or a shell of the sysop's in the middle of a wait is no idleness of
// the caller's: when it ends, the wait counts afresh.
TEST_F(InactivityTest, AChatOrAShellRestartsTheIdleCount) {
  for (const int command : {kAltJ, kAltC}) {
    SCOPED_TRACE(command == kAltJ ? "shell" : "chat");
    DoorSession s;
    DoorTables tables = ProgramTables();
    tables.S(35) = "600";
    s.Start(tables);
    s.line->TakeSent();
    const uint32_t start = s.sim.ticks();
    const uint32_t back = start + 1100 * kTicksPerUnit;  // the sysop is done
    s.sim.At(start + 500 * kTicksPerUnit, [&] { s.sim.PushKey(command, true); });
    if (command == kAltJ) {
      s.sim.on_shell = [&] { s.sim.Advance(back - s.sim.ticks()); };
    } else {
      s.sim.At(back, [&] { s.sim.PushKey(27); });  // the sysop's ESC ends the chat
    }
    std::string by_969;
    s.sim.At(back + 969 * kTicksPerUnit, [&] { by_969 = s.line->sent; });
    s.sim.At(back + 980 * kTicksPerUnit, [&] { s.line->Type("k"); });

    std::string key;
    EXPECT_FALSE(EndsSession([&] { key = s.door.DoorGetKey(); })) << "the caller was hung up";
    EXPECT_EQ(key, "k");
    EXPECT_EQ(Count(by_969, kWarning), 0) << "969 units after the sysop was done";
    EXPECT_EQ(Count(s.line->sent, kWarning), 1) << "the fresh count still warns";
    EXPECT_EQ(Count(s.line->sent, kHangUp), 0);
  }
}

// The DOS shell on the simulated machine: the "shell" is a callback.
class ShellTest : public KeysTest {};

TEST_F(ShellTest, ShellStepsOnBothScreens) {
  StartRemote();
  door.DoorPrint("before the shell");
  line->TakeSent();
  bool checked = false;
  sim.on_shell = [&] {
    checked = true;
    EXPECT_EQ(line->sent, "\r\n\r\nThe Sysop has shelled to DOS...\r\n");
    // The whole screen was cleared, status rows included; the hint is for
    // the sysop only and starts below where the writer's cursor stood.
    EXPECT_EQ(Row(1).find("before the shell"), std::string::npos);
    EXPECT_EQ(Row(24), std::string(80, ' '));
    EXPECT_EQ(Row(25), std::string(80, ' '));
    std::string screen_text;
    for (int row = 1; row <= 23; ++row) screen_text += Row(row) + "\n";
    EXPECT_NE(screen_text.find("Sysop DOS Shell Function:"), std::string::npos);
    EXPECT_NE(screen_text.find("Type EXIT to return to door"), std::string::npos);
    EXPECT_EQ(Count(line->sent, "Sysop DOS Shell Function:"), 0);
    EXPECT_EQ(screen().cursor_row0(), 4) << "row DoorSettings(11)";
    EXPECT_EQ(screen().cursor_col0(), 0);
    // Alt commands wait while the shell runs.
    sim.PushKey(kAltH, true);
    door.DoorSysopKeys();
    EXPECT_TRUE(sim.KeyWaiting());
    sim.ReadKey();
    line->TakeSent();
  };
  sim.PushKey(kAltJ, true);
  door.DoorSysopKeys();

  EXPECT_TRUE(checked);
  EXPECT_EQ(sim.shell_row, 5);
  EXPECT_EQ(line->sent, "\r\n\r\nThe Sysop has Returned from DOS, Thanks for Waiting!\r\n\r\n");
  EXPECT_EQ(Row(24), door.tables().S(24)) << "status redrawn";
  EXPECT_EQ(Row(25).substr(1, 8), "John Doe");
  EXPECT_EQ(door.tables().N(15), 1);
  sim.PushKey(kAltH, true);
  EXPECT_TRUE(EndsSession([&] { door.DoorSysopKeys(); })) << "commands work again";
}

TEST_F(ShellTest, AFailedShellIsReportedOnTheStatusRow) {
  StartRemote();
  sim.set_shell_result(false);
  sim.PushKey(kAltJ, true);
  door.DoorSysopKeys();
  EXPECT_NE(Row(25).find("DOS Shell failed: the shell could not be started"), std::string::npos);
  EXPECT_NE(line->sent.find("Returned from DOS"), std::string::npos);
  EXPECT_EQ(line->closes, 0) << "the session goes on";
}

TEST_F(ShellTest, TimeUsedUpInTheShellEndsTheSessionOnReturn) {
  DoorTables tables = ProgramTables();
  tables.S(35) = "3";
  StartWith(tables);
  sim.on_shell = [&] { sim.Advance(4 * 60 * kTicksPerUnit); };
  sim.PushKey(kAltJ, true);
  EXPECT_TRUE(EndsSession([&] { door.DoorSysopKeys(); }));
  EXPECT_NE(line->sent.find("Time Limit Exceeded"), std::string::npos);
  EXPECT_EQ(line->sent.find("Returned from DOS"), std::string::npos);
}

}  // namespace
}  // namespace zk::testing
