#include <gtest/gtest.h>

#include <string>

#include "doorkit/door_test_fixture.h"

namespace zk::testing {
namespace {

constexpr int kF1 = -59, kUp = -72, kAltH = -35;
const std::string kYellowOnBlue = "\x1b[1m\x1b[33m\x1b[44m";  // from attribute 7
const std::string kBackToGrey = "\x1b[0m\x1b[37m";            // Reset leaves background 0

std::string Rubouts(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "\b \b";
  return out;
}

// The configuration program's call: yellow on blue, at most 50 characters,
// in a remote ANSI session whose local colour is grey on black.
class InputLineTest : public DoorTest {
 protected:
  void SetUp() override { StartAs("1"); }
  void StartAs(const std::string& emulation) {
    TestCaller caller;
    caller.emulation = emulation;
    Start(caller);
    door.DoorSetColor(7, 0);
    line->TakeSent();
  }
  // The line from the caller's keys; returns what the caller got after the
  // prompt and the painted field.
  std::string Input(int maximum = 50) {
    door.DoorInputLine("Path: ", result, 14, 1, maximum);
    const int width = maximum < 0 ? -maximum : maximum;
    const std::string head =
        "Path: " + kYellowOnBlue + std::string(width, ' ') + "\x1b[" + NumText(width) + "D";
    const std::string& sent = line->sent;
    EXPECT_EQ(sent.substr(0, head.size()), head);
    return sent.size() < head.size() ? sent : sent.substr(head.size());
  }

  std::string result = "old";
};

TEST_F(InputLineTest, PaintsTheFieldAndRestoresTheColoursOnEnter) {
  line->Type("ab\r");
  EXPECT_EQ(Input(), "ab" + kBackToGrey + "\r\n");
  EXPECT_EQ(result, "ab");

  EXPECT_EQ(Text(1, 1, 8), "Path: ab");
  EXPECT_EQ(AttrAt(1, 1), 0x07) << "the prompt in the colours current before";
  for (int col : {7, 8, 9, 56}) EXPECT_EQ(AttrAt(1, col), 0x1E) << col;
  EXPECT_EQ(AttrAt(1, 57), 0x07) << "the field is exactly 50 cells";
  EXPECT_EQ(door.writer().attribute(), 0x07);
  EXPECT_EQ(door.writer().cursor_row(), 2);
  EXPECT_EQ(door.writer().cursor_col(), 1);
}

TEST_F(InputLineTest, FieldSequenceIsSentWhateverTheEmulation) {
  for (const char* emulation : {"0", "2"}) {
    SCOPED_TRACE(emulation);
    DoorSession s;
    TestCaller caller;
    caller.emulation = emulation;
    s.Start(caller);
    s.line->TakeSent();
    s.line->Type("\r");
    std::string result;
    s.door.DoorInputLine("? ", result, 14, 1, 5);
    EXPECT_NE(s.line->sent.find(std::string(5, ' ') + "\x1b[5D"), std::string::npos);
    EXPECT_EQ(result, "");
  }
}

TEST_F(InputLineTest, KeepsAtMostTheMaximum) {
  line->Type(std::string(50, 'x') + "yz\r");
  EXPECT_EQ(Input(), std::string(50, 'x') + kBackToGrey + "\r\n");
  EXPECT_EQ(result, std::string(50, 'x'));
}

// Whoever asked may learn that keys were dropped at the full field, so that
// a cut answer is not taken for what was typed; emptying the field (ESC, or
// backspace to its start) begins a new answer.
TEST_F(InputLineTest, TellsWhetherKeysWereDroppedSinceTheFieldWasEmpty) {
  struct Case {
    const char* keys;
    const char* result;
    bool cut;
  } cases[] = {
      {"abcde\r", "abcde", false},          {"abcdefg\r", "abcde", true},
      {"abcdefg\b\r", "abcd", true},         {"abcdefg\x1b" "ab\r", "ab", false},
      {"abcdef\b\b\b\b\bxy\r", "xy", false}, {"\r", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    line->Type(c.keys);
    bool cut = !c.cut;
    door.DoorInputLine("Path: ", result, 14, 1, 5, &cut);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(cut, c.cut);
  }
}

TEST_F(InputLineTest, BackspaceOnAnEmptyFieldSendsNothing) {
  line->Type("\b\ba\b\b\r");
  EXPECT_EQ(Input(), "a" + Rubouts(1) + kBackToGrey + "\r\n");
  EXPECT_EQ(result, "");
}

// Most telnet clients send DEL (127) for Backspace; it erases as 8 does.
TEST_F(InputLineTest, CallersDelIsBackspace) {
  line->Type(
      "\x7f"
      "abc\x7f\x7f"
      "d\r");
  EXPECT_EQ(Input(), "abc" + Rubouts(2) + "d" + kBackToGrey + "\r\n");
  EXPECT_EQ(result, "ad");
  EXPECT_EQ(Text(1, 7, 3), "ad ");
}

TEST_F(InputLineTest, EscapeClearsTheLineAndTheFieldStaysOpen) {
  line->Type("abc\x1b");
  line->Type("d\r");
  EXPECT_EQ(Input(), "abc" + Rubouts(3) + "d" + kBackToGrey + "\r\n");
  EXPECT_EQ(result, "d");
  EXPECT_EQ(Text(1, 7, 3), "d  ");
  EXPECT_EQ(AttrAt(1, 8), 0x1E) << "an erased cell shows the field's colour again";
}

TEST_F(InputLineTest, CallersCursorKeyClearsAndEntersItsCharacters) {
  line->Type("xy\x1b[A\r");
  EXPECT_EQ(Input(), "xy" + Rubouts(2) + "[A" + kBackToGrey + "\r\n");
  EXPECT_EQ(result, "[A");
}

TEST_F(InputLineTest, LocalCursorAndFunctionKeysAreIgnored) {
  sim.PushKey(kF1);
  sim.PushKey(kUp);
  sim.PushText("k\r");
  EXPECT_EQ(Input(), "k" + kBackToGrey + "\r\n");
  EXPECT_EQ(result, "k");
}

TEST_F(InputLineTest, NegativeMaximumUpperCasesLettersOnly) {
  line->Type("abc1-z\xe4\r");
  EXPECT_EQ(Input(-50), "ABC1-Z\xe4" + kBackToGrey + "\r\n");
  EXPECT_EQ(result, "ABC1-Z\xe4");

  line->TakeSent();
  line->Type("abcd\r");
  door.DoorInputLine("", result, 14, 1, -3);
  EXPECT_EQ(result, "ABC");
}

TEST_F(InputLineTest, EnterOnAnEmptyFieldGivesAnEmptyText) {
  line->Type("\r");
  EXPECT_EQ(Input(), kBackToGrey + "\r\n");
  EXPECT_EQ(result, "");
}

TEST_F(InputLineTest, NoRoomMeansNoFieldAndNoCursorMove) {
  line->Type("q\r");
  door.DoorInputLine("Path: ", result, 14, 1, 0);
  EXPECT_EQ(line->sent, "Path: " + kYellowOnBlue + kBackToGrey + "\r\n");
  EXPECT_EQ(result, "");
}

TEST_F(InputLineTest, OnlyTheSysopAnswersWhenCallerKeysAreOff) {
  door.set_caller_keys(false);
  line->Type("caller\r");
  sim.At(sim.ticks() + 20, [&] { sim.PushText("sysop\r"); });
  EXPECT_EQ(Input(), "sysop" + kBackToGrey + "\r\n");
  EXPECT_EQ(result, "sysop");
  EXPECT_EQ(std::string(line->typed.begin(), line->typed.end()), "caller\r");
}

TEST_F(InputLineTest, SysopCommandsStayActiveWhileItWaits) {
  sim.At(sim.ticks() + 20, [&] { sim.PushKey(kAltH, true); });
  EXPECT_TRUE(EndsSession([&] { door.DoorInputLine("Path: ", result, 14, 1, 50); }));
  EXPECT_EQ(line->dtr_changes.size(), 2u);
}

}  // namespace
}  // namespace zk::testing
