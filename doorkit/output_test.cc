#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "doorkit/door.h"
#include "doorkit/door_test_fixture.h"

namespace zk::testing {
namespace {

const std::string kReset = "\x1b[0m";
const std::string kBright = "\x1b[1m";

std::string Avatar(int attribute) {
  return std::string{22, 1, char(attribute)};
}

using OutputTest = DoorTest;

TEST_F(OutputTest, PrintGoesToTheCallerAndTheLocalScreenUnchanged) {
  Start();
  line->TakeSent();
  const std::string bytes = std::string("Hi\x16\x01\x1f\xff\r\n", 8);
  door.DoorPrint(bytes);
  EXPECT_EQ(line->sent, bytes);
  EXPECT_EQ(Text(1, 1, 2), "Hi");
  door.DoorPrintLine("next");
  EXPECT_EQ(line->TakeSent(), bytes + "next\r\n");
  EXPECT_EQ(door.writer().cursor_row(), 3);
  EXPECT_EQ(door.writer().attribute(), 0x1f);  // AVATAR reached the local screen too
}

TEST_F(OutputTest, PrintRefreshesTheTimeField) {
  Start({.minutes = "10"});
  EXPECT_EQ(Text(25, 72, 9), " 10 min. ");
  sim.Advance(18 * 61);
  EXPECT_EQ(Text(25, 72, 9), " 10 min. ");  // nothing drew yet
  door.DoorPrint("");
  EXPECT_EQ(Text(25, 72, 9), " 9 min.  ");  // the unit's blank covers the old digit
}

TEST_F(OutputTest, EmptyPrintSendsNothingButEndsAnExpiredSession) {
  Start({.minutes = "1"});
  line->TakeSent();
  door.DoorPrint("");
  EXPECT_EQ(line->sent, "");
  sim.Advance(18 * 60);
  EXPECT_TRUE(EndsSession([&] { door.DoorPrint(""); }));
}

TEST_F(OutputTest, ClearScreenPerEmulationAndRedrawsTheStatusArea) {
  struct Case {
    const char* emulation;
    std::string bytes;
    uint8_t attribute;
  } cases[] = {{"0", "\f", 3}, {"1", "\x1b[0m\x1b[2J", 7}, {"2", "\f", 3}};
  for (const Case& c : cases) {
    DoorSession s;
    s.Start({.emulation = c.emulation});
    s.door.DoorPrint("text");
    s.machine.VideoWrite(std::string(160, '#'), 24, 1, 0x70);
    s.line->TakeSent();
    s.door.DoorClearScreen();
    EXPECT_EQ(s.line->sent, c.bytes) << c.emulation;
    EXPECT_EQ(s.door.writer().attribute(), c.attribute) << c.emulation;
    EXPECT_EQ(s.Row(1), std::string(80, ' '));
    EXPECT_EQ(s.Row(24), s.door.tables().S(24));
    EXPECT_EQ(s.Text(25, 2, 8), "John Doe");
  }
}

// Each case: the colours asked for in turn, and the bytes each call sends.
struct ColorCase {
  const char* name;
  const char* emulation;
  std::vector<std::pair<int, int>> colours;
  std::vector<std::string> sent;
};

void PrintTo(const ColorCase& c, std::ostream* os) {
  *os << c.name;
}

class SetColorTest : public ::testing::TestWithParam<ColorCase> {};

TEST_P(SetColorTest, SendsTheEmulationsSequences) {
  const ColorCase& c = GetParam();
  DoorSession s;
  s.Start({.emulation = c.emulation});
  // Start from attribute 7 on both sides, as after the ANSI clear screen.
  s.door.DoorPrint(kReset);
  ASSERT_EQ(s.door.writer().attribute(), 7);
  s.line->TakeSent();
  for (size_t i = 0; i < c.colours.size(); ++i) {
    s.door.DoorSetColor(c.colours[i].first, c.colours[i].second);
    EXPECT_EQ(s.line->TakeSent(), c.sent[i]) << "call " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Emulations, SetColorTest,
    ::testing::Values(
        ColorCase{"AnsiBrightThenBack",
                  "1",
                  {{14, 1}, {7, 0}},
                  {kBright + "\x1b[33m" + "\x1b[44m", kReset + "\x1b[37m"}},
        ColorCase{"AnsiBrightToBright",
                  "1",
                  {{14, 1}, {10, 1}},
                  {kBright + "\x1b[33m\x1b[44m", "\x1b[32m"}},
        ColorCase{"AnsiHighBackground", "1", {{7, 9}, {7, 9}}, {"\x1b[44m", "\x1b[44m"}},
        ColorCase{"AnsiSameTwice", "1", {{3, 4}, {3, 4}}, {"\x1b[36m\x1b[41m", ""}},
        ColorCase{"AnsiNoChange", "1", {{7, 0}}, {""}},
        ColorCase{"AnsiDimAfterResetKeepsBackgroundNeeded",
                  "1",
                  {{12, 2}, {4, 2}},
                  {kBright + "\x1b[31m\x1b[42m", kReset + "\x1b[31m\x1b[42m"}},
        ColorCase{"Avatar", "2", {{14, 1}, {14, 1}, {7, 0}}, {Avatar(0x1e), "", Avatar(7)}},
        ColorCase{"AvatarHighEmulation", "5", {{15, 4}}, {Avatar(0x4f)}},
        ColorCase{"Plain", "0", {{14, 1}, {7, 0}}, {"", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OutputTest, SetColorRightAfterStart) {
  Start({.emulation = "1"});
  line->TakeSent();
  door.DoorSetColor(7, 0);
  EXPECT_EQ(line->TakeSent(), "");

  DoorSession avatar;
  avatar.Start({.emulation = "2"});
  avatar.line->TakeSent();
  avatar.door.DoorSetColor(7, 0);  // the form feed left attribute 3
  EXPECT_EQ(avatar.line->TakeSent(), Avatar(7));
  EXPECT_EQ(avatar.door.writer().attribute(), 7);
}

TEST_F(OutputTest, PlainSetColorLeavesTheLocalColour) {
  Start({.emulation = "0"});
  const uint8_t before = door.writer().attribute();
  door.DoorSetColor(14, 1);
  EXPECT_EQ(door.writer().attribute(), before);
}

TEST_F(OutputTest, BlankLinesAndBackspacesRepeatTheirCount) {
  Start();
  line->TakeSent();
  door.DoorBlankLines(3);
  EXPECT_EQ(line->TakeSent(), "\r\n\r\n\r\n");
  door.DoorBackspaces(2);
  EXPECT_EQ(line->TakeSent(), "\b \b\b \b");
  door.DoorBlankLines(0);
  door.DoorBlankLines(-4);
  door.DoorBackspaces(0);
  door.DoorBackspaces(-1);
  EXPECT_EQ(line->TakeSent(), "");
}

}  // namespace
}  // namespace zk::testing
