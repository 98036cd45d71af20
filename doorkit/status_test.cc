#include <gtest/gtest.h>

#include <string>

#include "doorkit/door.h"
#include "doorkit/door_test_fixture.h"

namespace zk::testing {
namespace {

using StatusTest = DoorTest;

TEST_F(StatusTest, LayoutCellByCell) {
  Start({.name = "Mary-Ann O'Brien"});
  const std::string& title = door.tables().S(24);
  ASSERT_EQ(title.size(), 80u);
  EXPECT_EQ(Row(24), title);
  EXPECT_EQ(Text(24, 66, 7), " (ANSI)");
  EXPECT_EQ(Text(24, 74, 6), " (DOS)");

  std::string row25(80, ' ');
  row25.replace(1, 16, "Mary-Ann O'Brien");
  row25.replace(41, 10, "38400 Baud");
  row25.replace(71, 9, " 60 min. ");
  EXPECT_EQ(Row(25), row25);
  for (int row = 24; row <= 25; ++row) {
    for (int col = 1; col <= 80; ++col) EXPECT_EQ(AttrAt(row, col), 27) << row << "," << col;
  }
}

TEST_F(StatusTest, ConnectionTextOverwritesALongName) {
  Start({.name = std::string(45, 'n'), .baud = "2400"});
  EXPECT_EQ(Text(25, 2, 40), std::string(40, 'n'));
  EXPECT_EQ(Text(25, 42, 6), "2400n ");
}

TEST_F(StatusTest, LocalModeWinsOverTheConnectionText) {
  Start({.port = "0", .baud = "14400 Baud"});
  EXPECT_EQ(Text(25, 42, 11), "Local Mode ");
}

// Allowance and clock together give the seconds left; the field shows
// seconds / 60 + 1 from column 72 and nothing past column 80.
TEST_F(StatusTest, TimeFieldMinuteArithmetic) {
  struct Case {
    const char* minutes;
    int units_passed;
    int32_t left;
    std::string field;
  } cases[] = {
      {"1", 0, 59, " 1 min. "},     {"2", 59, 60, " 2 min. "},      {"2", 60, 59, " 1 min. "},
      {"2", 0, 119, " 2 min. "},    {"180", 0, 10799, " 180 min."}, {"100", 0, 5999, " 100 min."},
      {"99", 0, 5939, " 99 min. "},
  };
  for (const Case& c : cases) {
    DoorSession s;
    s.Start({.minutes = c.minutes});
    s.sim.Advance(18 * c.units_passed);
    s.door.DoorUpdateStatus(0);
    EXPECT_EQ(s.door.TimeLeft(), c.left) << c.minutes << " " << c.units_passed;
    EXPECT_EQ(s.Text(25, 72, int(c.field.size())), c.field) << c.minutes << " " << c.units_passed;
  }
}

TEST_F(StatusTest, ThreeDigitFieldLeavesNothingBeyondTheRow) {
  DoorTables tables = ProgramTables({.minutes = "999"});
  tables.S(37) = " minutes left ";  // longer than the field's nine cells
  Start(tables);
  EXPECT_EQ(Text(25, 72, 9), " 999 minu");
}

TEST_F(StatusTest, FieldModeOtherThanOneShowsPausedAndTimeStillRuns) {
  DoorTables tables = ProgramTables({.minutes = "1"});
  tables.N(9) = 0;
  tables.N(13) = 0;
  Start(tables);
  EXPECT_EQ(Text(25, 72, 9), " Paused  ");
  sim.Advance(18 * 59);
  EXPECT_TRUE(EndsSession([&] { door.DoorUpdateStatus(0); }));
}

TEST_F(StatusTest, StatusLineOffDrawsNothingButTheLimitHolds) {
  DoorTables tables = ProgramTables({.minutes = "3"});
  tables.N(17) = 0;
  Start(tables);
  for (int row = 24; row <= 25; ++row) {
    EXPECT_EQ(Row(row), std::string(80, ' '));
    for (int col = 1; col <= 80; ++col) EXPECT_EQ(AttrAt(row, col), 7);
  }
  // Mode 1 does nothing at all, not even the time check.
  sim.Advance(18 * 70);
  door.DoorUpdateStatus(1);
  EXPECT_EQ(line->sent.find("Less than 2 minutes"), std::string::npos);
  door.DoorUpdateStatus(0);
  EXPECT_NE(line->sent.find("Less than 2 minutes"), std::string::npos);
  sim.Advance(18 * 200);
  door.DoorUpdateStatus(1);
  EXPECT_EQ(line->sent.find("Time Limit"), std::string::npos);
  EXPECT_TRUE(EndsSession([&] { door.DoorUpdateStatus(0); }));
  EXPECT_NE(line->sent.find("Time Limit Exceeded"), std::string::npos);
  EXPECT_EQ(Text(25, 72, 9), std::string(9, ' '));
}

TEST_F(StatusTest, OtherModesDoNothing) {
  Start({.minutes = "1"});
  sim.Advance(18 * 100);
  door.DoorUpdateStatus(2);
  door.DoorUpdateStatus(-1);
  EXPECT_EQ(Text(25, 72, 8), " 1 min. ");
}

TEST_F(StatusTest, WindowBottomTwentyFourLeavesTheTitleRowAlone) {
  DoorTables tables = ProgramTables();
  tables.N(6) = 24;
  Start(tables);
  EXPECT_EQ(Row(24), std::string(80, ' '));
  EXPECT_EQ(AttrAt(24, 1), 7);
  EXPECT_EQ(Text(25, 2, 8), "John Doe");
}

TEST_F(StatusTest, WindowBottomTwentyDrawsTheTitleOnRowTwentyOne) {
  DoorTables tables = ProgramTables();
  tables.N(6) = 20;
  Start(tables);
  EXPECT_EQ(Row(21), tables.S(24));
  for (int row = 22; row <= 24; ++row) EXPECT_EQ(AttrAt(row, 1), 27) << row;
}

TEST_F(StatusTest, MessagesAreCentredOnABlankedStatusRow) {
  struct Case {
    size_t length;
    int column;
  } cases[] = {{30, 25}, {14, 33}, {0, 40}, {78, 1}, {79, 1}, {80, 1}, {120, 1}};
  for (const Case& c : cases) {
    DoorSession s;
    s.Start();
    std::string text(c.length, 'm');
    s.door.DoorStatusMessage(text);
    std::string expected(80, ' ');
    expected.replace(c.column - 1, std::min<size_t>(c.length, 80), text.substr(0, 80));
    EXPECT_EQ(s.Row(25), expected) << c.length;
    for (int col = 1; col <= 80; ++col) EXPECT_EQ(s.AttrAt(25, col), 27);
    EXPECT_EQ(s.Row(24), s.door.tables().S(24));  // the title row stays
  }
}

TEST_F(StatusTest, MessagesIgnoreTheStatusLineSwitch) {
  DoorTables tables = ProgramTables();
  tables.N(17) = 0;
  Start(tables);
  door.DoorStatusMessage(" Hanging Up...");
  EXPECT_EQ(Text(25, 33, 14), " Hanging Up...");
}

TEST_F(StatusTest, StatusDrawingLeavesTheCursorAndTheCallerAlone) {
  Start();
  door.DoorPrint("abc");
  line->TakeSent();
  door.DoorUpdateStatus(1);
  door.DoorStatusMessage("hello");
  EXPECT_EQ(line->sent, "");
  EXPECT_EQ(screen().cursor_row0(), 0);
  EXPECT_EQ(screen().cursor_col0(), 3);
}

}  // namespace
}  // namespace zk::testing
