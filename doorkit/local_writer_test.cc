#include "doorkit/local_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "machine/screen.h"
#include "machine/sim_platform.h"

// Every allocation of this test binary is counted, so a test can show that
// the writer allocates nothing while it interprets.
namespace {
std::atomic<long> allocations{0};
}

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// GCC sees new paired with free here; that pairing is the point.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace zk {
namespace {

const std::string E = "\x1b";

std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += char(b);
  return out;
}

// A row of 80 distinct characters, so shifts show which cell went where.
std::string Ruler() {
  std::string out;
  for (int i = 0; i < kScreenCols; ++i) out += char('!' + i);
  return out;
}

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override { writer.set_avatar_switch(true); }

  void Write(std::string_view text) { writer.DoorLocalWrite(text); }
  std::string Text(int row, int col, int length) const { return TextAt(screen, row, col, length); }
  // Marks every cell, so blanks and moves show.
  void FillScreen(char c = '.', uint8_t attr = 0x07) {
    for (int row = 1; row <= kScreenRows; ++row)
      screen.VideoWrite(std::string(kScreenCols, c), row, 1, attr);
  }
  void ExpectCursor(int row, int col) {
    EXPECT_EQ(writer.cursor_row(), row);
    EXPECT_EQ(writer.cursor_col(), col);
  }

  Screen screen;
  LocalScreenWriter writer{screen};
};

// One line of a case table: what was written before, what is written now,
// and the cursor, attribute and characters of one row that must follow.
struct Case {
  const char* name;
  std::string before;
  std::string input;
  int row, col, attr;
  std::string text = "";  // row `text_row` from column 1
  int text_row = 1;
};

// Each case on a fresh screen and writer.
void RunCases(const std::vector<Case>& cases, bool avatar_switch, bool mono = false) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Screen screen;
    LocalScreenWriter w(screen);
    w.set_avatar_switch(avatar_switch);
    w.set_mono(mono);
    w.DoorLocalWrite(c.before);
    w.DoorLocalWrite(c.input);
    EXPECT_EQ(w.cursor_row(), c.row);
    EXPECT_EQ(w.cursor_col(), c.col);
    EXPECT_EQ(int(w.attribute()), c.attr);
    if (!c.text.empty()) {
      EXPECT_EQ(TextAt(screen, c.text_row, 1, int(c.text.size())), c.text);
    }
    EXPECT_TRUE(w.Consistent());
  }
}

TEST_F(WriterTest, EscapeSequencesMoveTheCursorInsideTheWindow) {
  std::vector<Case> cases = {
      {"position", "", E + "[5;10H", 5, 10, 7},
      {"position without parameters", E + "[5;5H", E + "[H", 1, 1, 7},
      {"position 0;0 is the top left", E + "[5;5H", E + "[0;0H", 1, 1, 7},
      {"f positions like H", "", E + "[7;3f", 7, 3, 7},
      {"an empty parameter takes no slot", "", E + "[;5H", 5, 1, 7},
      {"one parameter keeps column 1", E + "[1;9H", E + "[4H", 4, 1, 7},
      {"position clamped to the window", "", E + "[99;99H", 23, 80, 7},
      {"up stops at the top", E + "[3;1H", E + "[10A", 1, 1, 7},
      {"up by default 1", E + "[3;4H", E + "[A", 2, 4, 7},
      {"up 0 counts as 1", E + "[3;4H", E + "[0A", 2, 4, 7},
      {"down", "", E + "[5B", 6, 1, 7},
      {"down stops at the bottom", "", E + "[99B", 23, 1, 7},
      {"right stops at the edge", "", E + "[200C", 1, 80, 7},
      {"right 199", "", E + "[199C", 1, 80, 7},
      {"left", E + "[1;10H", E + "[3D", 1, 7, 7},
      {"left stops at the edge", E + "[1;10H", E + "[99D", 1, 1, 7},
      {"the fourth digit past 199 is shown", "", E + "[1999C", 1, 3, 7, "9C"},
      {"save and restore", E + "[5;6H" + E + "[s" + E + "[10;10H", E + "[u", 5, 6, 7},
      {"restore without save goes home", E + "[5;6H", E + "[u", 1, 1, 7},
      {"n answers nothing", "", E + "[6n", 1, 1, 7, " "},
      {"an unknown final is shown", "", E + "[?7h", 1, 4, 7, "?7h"},
      {"parameters then an unknown final", "", E + "[12;13X", 1, 2, 7, "X"},
      {"ESC and another character shows it", "", E + "x", 1, 2, 7, "x"},
      {"ESC ESC [ is a sequence", "", E + E + "[1m", 1, 1, 15, " "},
      {"K blanks to the end of the line", "abcdef" + E + "[1;3H", E + "[K", 1, 3, 7, "ab    "},
      {"more than 10 parameters are not stored", "", E + "[31;1;1;1;1;1;1;1;1;1;34m", 1, 1, 12},
  };
  RunCases(cases, true);
}

TEST_F(WriterTest, SelectGraphicRendition) {
  std::vector<Case> cases = {
      {"m alone resets", E + "[1;31m", E + "[m", 1, 1, 7},
      {"0 resets", E + "[1;31m", E + "[0m", 1, 1, 7},
      {"bright, blink, reverse", "", E + "[1;5;7m", 1, 1, 248},
      {"ANSI blue on yellow is PC 1 on 6", "", E + "[34;43m", 1, 1, 97},
      {"bright", "", E + "[1m", 1, 1, 15},
      {"blink", "", E + "[5m", 1, 1, 135},
      {"reverse of white on black", "", E + "[7m", 1, 1, 0x70},
      {"reverse keeps intensity in place", E + "[1;33;44m", E + "[7m", 1, 1, 0x69},
      {"a background keeps blink", E + "[5;47m", E + "[40m", 1, 1, 135},
      {"a foreground keeps intensity", E + "[1m", E + "[31m", 1, 1, 12},
      {"later parameters win", "", E + "[1;0m", 1, 1, 7},
      {"unknown renditions do nothing", "", E + "[2;3;4;6;8;38;39;49;90m", 1, 1, 7},
      {"split before the parameters", E + "[", "1;31m", 1, 1, 12},
      {"split after ESC", E, "[1;31m", 1, 1, 12},
  };
  RunCases(cases, true);

  std::vector<Case> mono = {
      {"colours ignored", "", E + "[34;43m", 1, 1, 7},
      {"intensity and reverse still work", "", E + "[1;7m", 1, 1, 120},
  };
  RunCases(mono, true, true);
}

TEST_F(WriterTest, ColourMapTakesAnsiToPcColours) {
  const int pc[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  for (int ansi = 0; ansi < 8; ++ansi) {
    SCOPED_TRACE(ansi);
    Write(E + "[0;3" + char('0' + ansi) + "m");
    EXPECT_EQ(writer.attribute(), pc[ansi]);
    Write(E + "[0;4" + char('0' + ansi) + "m");
    EXPECT_EQ(writer.attribute(), pc[ansi] * 16 + 7);
  }
}

TEST_F(WriterTest, OrdinaryAndControlCharacters) {
  std::string eighty(80, 'x');
  std::vector<Case> cases = {
      {"characters", "", "abc", 1, 4, 7, "abc"},
      {"control glyphs are shown", "", Bytes({0, 7, 14, 127, 255}), 1, 6, 7,
       Bytes({0, 7, 14, 127, 255})},
      {"80 characters wrap to the next line", "", eighty, 2, 1, 7, eighty},
      {"a wrapped line then CR LF", "", eighty + "\r\n", 3, 1, 7},
      {"81st character on the next row", "", eighty + "y", 2, 2, 7, "y", 2},
      {"CR", "abc", "\r", 1, 1, 7, "abc"},
      {"LF keeps the column", "abc", "\n", 2, 4, 7},
      {"BS at column 1 does nothing", "", "\b", 1, 1, 7},
      {"BS blanks the cell it moves to", "abcd", "\b", 1, 4, 7, "abc "},
      {"TAB from column 1", "", "\t", 1, 8, 7},
      {"TAB from column 8", E + "[1;8H", "\t", 1, 16, 7},
      {"TAB from column 79", E + "[1;79H", "\t", 1, 80, 7},
      {"TAB at column 80 stays", E + "[1;80H", "\t", 1, 80, 7},
      {"form feed clears in attribute 3", "abc", "\x0c", 1, 1, 3, "   "},
      {"ESC [ J clears and homes", "abc", E + "[J", 1, 1, 7, "   "},
      {"ESC [ 1 J clears the whole window", "abc\r\nabc", E + "[1J", 1, 1, 7, "   ", 2},
      {"ESC [ 2 J clears", "abc", E + "[2J", 1, 1, 7, "   "},
  };
  RunCases(cases, true);

  std::vector<Case> without_avatar = {
      {"22 and 25 leave no trace", "", "a" + Bytes({22, 25}) + "b", 1, 3, 7, "ab"},
      {"22 1 is not a command", "", Bytes({22, 1, 30}), 1, 3, 7, Bytes({1, 30})},
  };
  RunCases(without_avatar, false);
}

TEST_F(WriterTest, ClearWindowBlanksInCurrentAttributeAndSparesStatusRows) {
  for (std::string clear : {E + "[2J", E + "[J", E + "[1J", std::string("\x0c")}) {
    SCOPED_TRACE(clear.substr(1));
    FillScreen('#');
    Write(E + "[0;44m" + E + "[9;9H");
    Write(clear);
    ExpectCursor(1, 1);
    uint8_t attr = clear == "\x0c" ? 3 : 0x17;
    EXPECT_EQ(writer.attribute(), attr);
    EXPECT_EQ(screen.At(1, 1), (Cell{' ', attr}));
    EXPECT_EQ(screen.At(23, 80), (Cell{' ', attr}));
    EXPECT_EQ(RowText(screen, 24), std::string(80, '#'));
    EXPECT_EQ(RowText(screen, 25), std::string(80, '#'));
  }
}

TEST_F(WriterTest, BottomRowScrollsTheWindowOnly) {
  FillScreen('#');
  Write(E + "[2J" + "top\r\nsecond");
  Write(E + "[23;1H" + std::string(80, 'z'));
  ExpectCursor(23, 1);
  EXPECT_EQ(Text(1, 1, 6), "second");
  EXPECT_EQ(RowText(screen, 22), std::string(80, 'z'));
  EXPECT_EQ(RowText(screen, 23), std::string(80, ' '));
  EXPECT_EQ(RowText(screen, 24), std::string(80, '#'));

  // LF on the bottom row scrolls again and keeps the column; CR returns.
  Write("ab\n");
  ExpectCursor(23, 3);
  EXPECT_EQ(Text(22, 1, 2), "ab");
  EXPECT_EQ(RowText(screen, 21), std::string(80, 'z'));
  Write("\r");
  ExpectCursor(23, 1);
}

TEST_F(WriterTest, NewLinesComeInBlankInTheCurrentAttribute) {
  Write(E + "[23;1H" + E + "[0;41m\n");
  EXPECT_EQ(screen.At(23, 1), (Cell{' ', 0x47}));
}

TEST_F(WriterTest, MusicIsSwallowed) {
  std::vector<Case> cases = {
      {"music text until 14", "", E + "[MF T120 L4 CDE" + Bytes({14}), 1, 1, 7, "  "},
      {"music keeps cursor and attribute", E + "[1;33m" + "ab", E + "[MFCDE" + Bytes({14}), 1, 3,
       14, "ab "},
      {"parameters before M are ignored", "", E + "[2;3MFabc" + Bytes({14}) + "x", 1, 2, 7, "x"},
      {"M then another character shows it", "", E + "[MBxy", 1, 4, 7, "Bxy"},
      {"ESC ends music and starts a sequence", "", E + "[MFab" + E + "[1mZ", 1, 2, 15, "Z"},
      {"music split across writes", E + "[M", "Fabc", 1, 1, 7, " "},
      {"music text spans writes", E + "[MFab", "cd" + Bytes({14}) + "e", 1, 2, 7, "e"},
  };
  RunCases(cases, true);
}

TEST_F(WriterTest, AvatarCommands) {
  std::string at55 = E + "[5;5H";
  std::vector<Case> cases = {
      {"attribute", "", Bytes({22, 1, 30}), 1, 1, 30},
      {"attribute byte may be ESC", "", Bytes({22, 1, 27}), 1, 1, 27},
      {"blink", "", Bytes({22, 2}), 1, 1, 135},
      {"up", at55, Bytes({22, 3}), 4, 5, 7},
      {"up at the top stays", "", Bytes({22, 3}), 1, 1, 7},
      {"down", at55, Bytes({22, 4}), 6, 5, 7},
      {"down at the bottom does not scroll", E + "[23;1Hx", Bytes({22, 4}), 23, 2, 7, "x", 23},
      {"left", at55, Bytes({22, 5}), 5, 4, 7},
      {"left at the edge stays", "", Bytes({22, 5}), 1, 1, 7},
      {"right", at55, Bytes({22, 6}), 5, 6, 7},
      {"right at the edge stays", E + "[1;80H", Bytes({22, 6}), 1, 80, 7},
      {"clear to end of line", "abcdef" + E + "[1;3H", Bytes({22, 7}), 1, 3, 7, "ab    "},
      {"go to row and column", "", Bytes({22, 8, 5, 20}), 5, 20, 7},
      {"go to clamped", "", Bytes({22, 8, 5, 200}), 5, 80, 7},
      {"go to 0,0 is the top left", at55, Bytes({22, 8, 0, 0}), 1, 1, 7},
      {"go to below the window", "", Bytes({22, 8, 30, 10}), 23, 10, 7},
      {"delete character", "abcdef" + E + "[1;3H", Bytes({22, 14}), 1, 3, 7, "abdef "},
      {"repeat character", "", Bytes({25, 'A', 3}), 1, 4, 7, "AAA"},
      {"repeat 0 times", "", Bytes({25, 'A', 0}) + "b", 1, 2, 7, "b"},
      {"repeat ESC as a glyph", "", Bytes({25, 27, 2}) + "[1m", 1, 6, 7, "\x1b\x1b[1m"},
      {"repeat wraps", E + "[1;79H", Bytes({25, 'w', 3}), 2, 2, 7, "w", 2},
      {"a byte that is no command is shown", "", Bytes({22, 'x'}), 1, 2, 7, "x"},
      {"22 0 shows glyph 0", "", Bytes({22, 0}), 1, 2, 7, Bytes({0})},
      {"22 ESC starts a sequence", "", Bytes({22, 27}) + "[1m", 1, 1, 15},
      {"22 22 starts a fresh command", "", Bytes({22, 22, 1, 65}), 1, 1, 65},
      {"arguments split across writes", Bytes({22, 8, 5}), Bytes({9}), 5, 9, 7},
      {"command byte in the next write", Bytes({22}), Bytes({1, 0x1e}), 1, 1, 0x1e},
  };
  RunCases(cases, true);
}

TEST_F(WriterTest, RepeatPattern) {
  std::vector<Case> cases = {
      {"pattern", "", Bytes({22, 25, 2, 'a', 'b', 3}), 1, 7, 7, "ababab"},
      {"count 0 writes nothing", "", Bytes({22, 25, 2, 'a', 'b', 0}) + "c", 1, 2, 7, "c"},
      {"length 0: the next byte is the count", "", Bytes({22, 25, 0, 5}) + "x", 1, 2, 7, "x"},
      {"pattern with a sequence", "", Bytes({22, 25, 4}) + E + "[C" + "q" + Bytes({2}), 1, 5, 7,
       " q q"},
      {"pattern bytes may be ESC and 22", "", Bytes({22, 25, 3, 22, 1, 0x4f, 1}), 1, 1, 0x4f},
      {"pattern with repeat character", "", Bytes({22, 25, 3, 25, 'z', 2, 2}), 1, 5, 7, "zzzz"},
      {"nested pattern is expanded", "", Bytes({22, 25, 7, 'a', 22, 25, 1, 'b', 3, 'c', 2}), 1, 11,
       7, "abbbcabbbc"},
      {"nested count 0", "", Bytes({22, 25, 6, 'a', 22, 25, 1, 'b', 0, 2}), 1, 3, 7, "aa"},
      {"nested cut short writes what came before", "",
       Bytes({22, 25, 5, 'a', 22, 25, 5, 'b', 2}) + "x", 1, 4, 7, "aax"},
      {"nested with no length", "", Bytes({22, 25, 3, 'a', 22, 25, 2}) + "x", 1, 4, 7, "aax"},
      {"22 not before 25 is passed on", "", Bytes({22, 25, 3, 'a', 22, 'b', 2}), 1, 5, 7, "abab"},
      {"22 at the end waits for a command", "", Bytes({22, 25, 2, 'a', 22, 2}) + Bytes({1, 30}), 1,
       3, 30, "aa"},
      {"a third level is dropped", "", Bytes({22, 25, 9, 22, 25, 5, 22, 25, 1, 'q', 2, 2, 1}) + "x",
       1, 2, 7, "x"},
      {"pattern split across writes", Bytes({22, 25, 2, 'a'}), Bytes({'b', 2}), 1, 5, 7, "abab"},
  };
  RunCases(cases, true);
}

TEST_F(WriterTest, InsertModeShiftsUpToTheColumnBeforeTheEdge) {
  std::string ruler = Ruler();
  Write(ruler + E + "[1;10H" + Bytes({22, 9}) + "X");
  ExpectCursor(1, 11);
  std::string want = ruler.substr(0, 9) + "X" + ruler.substr(9, 69) + ruler[79];
  EXPECT_EQ(RowText(screen, 1), want);

  // Repeat character copies do not shift, and leave insert mode on.
  Write(Bytes({25, 'r', 2}) + "Y");
  want = ruler.substr(0, 9) + "Xrr" + "Y" + ruler.substr(11, 66) + ruler[79];
  EXPECT_EQ(RowText(screen, 1), want);
}

TEST_F(WriterTest, AvatarCommandsEndInsertMode) {
  struct Command {
    std::string bytes;
    bool insert_after;
  };
  std::vector<Command> commands = {
      {Bytes({22, 1, 7}), false},
      {Bytes({22, 2}), false},
      {Bytes({22, 3}), false},
      {Bytes({22, 4}), false},
      {Bytes({22, 5}), false},
      {Bytes({22, 6}), false},
      {Bytes({22, 7}), false},
      {Bytes({22, 8, 1, 10}), false},
      {Bytes({22, 10, 1, 20, 1, 20, 1}), false},
      {Bytes({22, 11, 1, 20, 1, 20, 1}), false},
      {Bytes({22, 12, 7, 0, 0}), false},
      {Bytes({22, 13, 7, 'a', 0, 0}), false},
      {Bytes({22, 14}), false},
      {Bytes({22, 25, 0, 0}), true},
      {Bytes({25, 'a', 0}), true},
      {Bytes({22, 'q'}), true},
      {E + "[1m", true},
  };
  // The command acts on row 1; row 2 shows whether X is then inserted.
  for (const Command& command : commands) {
    SCOPED_TRACE(testing::PrintToString(command.bytes));
    Screen fresh;
    LocalScreenWriter w(fresh);
    w.set_avatar_switch(true);
    w.DoorLocalWrite(Ruler() + Ruler());
    w.DoorLocalWrite(Bytes({22, 8, 1, 10, 22, 9}) + command.bytes + E + "[2;10H" + "X");
    bool shifted = TextAt(fresh, 2, 11, 1) == Ruler().substr(9, 1);
    EXPECT_EQ(shifted, command.insert_after);
    EXPECT_TRUE(w.Consistent());
  }
}

TEST_F(WriterTest, RectangleScrolls) {
  for (int row = 1; row <= 5; ++row) Write(E + "[" + char('0' + row) + ";1Hrow" + char('0' + row));
  Write(E + "[9;9H");

  Write(Bytes({22, 10, 1, 2, 1, 4, 3}));  // rows 2..4, columns 1..3 up one line
  EXPECT_EQ(Text(2, 1, 4), "row2");
  EXPECT_EQ(Text(3, 1, 4), "row3");
  EXPECT_EQ(Text(4, 1, 4), "   4");
  ExpectCursor(9, 9);

  Write(Bytes({22, 11, 2, 1, 1, 5, 80}));  // rows 1..5 down two lines
  EXPECT_EQ(Text(1, 1, 4), "    ");
  EXPECT_EQ(Text(3, 1, 4), "row1");
  EXPECT_EQ(Text(5, 1, 4), "row3");

  Write(Bytes({22, 10, 0, 1, 1, 5, 80}));  // 0 lines: WindowBottom, blanks it
  for (int row = 1; row <= 5; ++row) EXPECT_EQ(RowText(screen, row), std::string(80, ' '));
}

TEST_F(WriterTest, RectangleCornersAreClampedIntoTheWindow) {
  FillScreen('#');
  Write(E + "[23;1Hbottom");
  Write(Bytes({22, 10, 1, 0, 0, 99, 99}));
  EXPECT_EQ(Text(22, 1, 6), "bottom");
  EXPECT_EQ(RowText(screen, 23), std::string(80, ' '));
  EXPECT_EQ(RowText(screen, 24), std::string(80, '#'));
  Write(Bytes({22, 11, 3, 0, 0, 99, 99}));
  EXPECT_EQ(Text(25, 1, 6), "######");
  EXPECT_EQ(RowText(screen, 1), std::string(80, ' '));
}

TEST_F(WriterTest, WindowBottomIsTheLineCountOfACountOfZero) {
  writer.set_window_bottom(1);
  Write("one\r\ntwo\r\n" + Bytes({22, 10, 0, 1, 1, 2, 80}));
  EXPECT_EQ(Text(1, 1, 3), "two");
}

TEST_F(WriterTest, ClearAndFillArea) {
  FillScreen('#');
  Write(E + "[2;3H" + Bytes({22, 12, 0x1f, 1, 2}));
  ExpectCursor(2, 3);
  EXPECT_EQ(writer.attribute(), 7);
  EXPECT_EQ(Text(1, 1, 6), "######");
  EXPECT_EQ(Text(2, 1, 6), "##   #");
  EXPECT_EQ(Text(3, 1, 6), "##   #");
  EXPECT_EQ(Text(4, 1, 6), "######");
  EXPECT_EQ(screen.At(3, 5), (Cell{' ', 0x1f}));

  Write(E + "[10;10H" + Bytes({22, 12, 0x1f, 0, 0}));  // the cursor's own cell
  EXPECT_EQ(Text(10, 9, 3), "# #");
  EXPECT_EQ(Text(11, 10, 1), "#");

  Write(E + "[5;3H" + Bytes({22, 13, 0x4e, '*', 1, 2}));
  ExpectCursor(5, 3);
  EXPECT_EQ(Text(5, 1, 6), "##***#");
  EXPECT_EQ(Text(6, 1, 6), "##***#");
  EXPECT_EQ(Text(7, 1, 6), "######");
  EXPECT_EQ(screen.At(6, 5), (Cell{'*', 0x4e}));
  EXPECT_EQ(writer.attribute(), 7);

  // Both stop at the window's edges.
  Write(E + "[22;78H" + Bytes({22, 12, 0x1f, 9, 9}));
  EXPECT_EQ(Text(23, 77, 4), "#   ");
  EXPECT_EQ(Text(24, 78, 3), "###");
  Write(E + "[22;1H" + Bytes({22, 13, 0x1f, '+', 200, 200}));
  EXPECT_EQ(RowText(screen, 23), std::string(80, '+'));
  EXPECT_EQ(RowText(screen, 24), std::string(80, '#'));
}

TEST_F(WriterTest, StateCarriesAcrossWritesAtEverySplit) {
  const std::string input =
      "Hi" + E + "[1;33;44mthere" + E + "[5;10H" + Bytes({22, 1, 0x1e}) + "x" +
      Bytes({25, '-', 5}) + Bytes({22, 25, 3, 'a', 22, 6, 2}) + E + "[MFmusic" + Bytes({14}) + E +
      "[1999C" + Bytes({22, 8, 10, 70}) + "wrap around the edge" + E + "[s" + Bytes({22, 9}) + E +
      "[3;1HIN" + E + "[u" + "\t\b\r\n" + Bytes({22, 13, 0x2f, '#', 2, 3}) + Bytes({22, 14, 22, 7});
  Screen whole_screen;
  LocalScreenWriter whole(whole_screen);
  whole.set_avatar_switch(true);
  whole.DoorLocalWrite(input);

  for (size_t split = 0; split <= input.size(); ++split) {
    SCOPED_TRACE(split);
    Screen s;
    LocalScreenWriter w(s);
    w.set_avatar_switch(true);
    w.DoorLocalWrite(std::string_view(input).substr(0, split));
    ASSERT_TRUE(w.Consistent());
    w.DoorLocalWrite(std::string_view(input).substr(split));
    ASSERT_EQ(s.cells(), whole_screen.cells());
    ASSERT_EQ(w.cursor_row(), whole.cursor_row());
    ASSERT_EQ(w.cursor_col(), whole.cursor_col());
    ASSERT_EQ(w.attribute(), whole.attribute());
  }

  Screen s;
  LocalScreenWriter w(s);
  w.set_avatar_switch(true);
  for (char c : input) w.DoorLocalWrite(std::string(1, c));
  EXPECT_EQ(s.cells(), whole_screen.cells());
}

TEST_F(WriterTest, HardwareCursorFollowsOncePerWrite) {
  screen.SetCursor(10, 10);
  Write("");
  EXPECT_EQ(screen.cursor_row0(), 0);
  EXPECT_EQ(screen.cursor_col0(), 0);
  Write(E + "[5;10Habc");
  EXPECT_EQ(screen.cursor_row0(), 4);
  EXPECT_EQ(screen.cursor_col0(), 12);
}

TEST_F(WriterTest, ResetReturnsToTheStartingState) {
  writer.SetWindow(5, 5, 20, 10);
  Write(Bytes({22, 9}) + E + "[1;31m" + E + "[3");
  writer.Reset();
  EXPECT_EQ(writer.attribute(), 7);
  ExpectCursor(1, 1);
  Write("m" + E + "[99;99H");  // a fresh start: "m" is a character, window 1..80 x 1..23
  EXPECT_EQ(Text(1, 1, 1), "m");
  ExpectCursor(23, 80);
  EXPECT_TRUE(writer.Consistent());
}

class SmallWindowTest : public WriterTest {
 protected:
  void SetUp() override {
    WriterTest::SetUp();
    FillScreen('.');
    writer.SetWindow(11, 6, 40, 15);
  }
  // Cells outside the window still hold the dots.
  void ExpectOutsideUntouched() {
    for (int row = 1; row <= kScreenRows; ++row) {
      for (int col = 1; col <= kScreenCols; ++col) {
        if (row >= 6 && row <= 15 && col >= 11 && col <= 40) continue;
        ASSERT_EQ(screen.At(row, col), (Cell{'.', 7})) << row << "," << col;
      }
    }
  }
};

TEST_F(SmallWindowTest, CoordinatesAreRelativeAndClamped) {
  ExpectCursor(6, 11);
  struct Move {
    std::string input;
    int row, col;
  };
  std::vector<Move> moves = {
      {E + "[2;3H", 7, 13},
      {E + "[H", 6, 11},
      {E + "[99;99H", 15, 40},
      {E + "[99A", 6, 40},
      {E + "[99D", 6, 11},
      {E + "[u", 6, 11},
      {Bytes({22, 8, 1, 1}), 6, 11},
      {Bytes({22, 8, 10, 20}), 10, 20},
      {Bytes({22, 8, 99, 99}), 15, 40},
      {"\r", 15, 11},
      {"\b", 15, 11},
      {"\t", 15, 16},
      {E + "[15;28H\t", 15, 40},
      {Bytes({22, 6}), 15, 40},
  };
  for (const Move& move : moves) {
    SCOPED_TRACE(testing::PrintToString(move.input));
    Write(move.input);
    ExpectCursor(move.row, move.col);
  }
  ExpectOutsideUntouched();
}

TEST_F(SmallWindowTest, WrapScrollAndClearStayInside) {
  Write(E + "[2J");
  ExpectCursor(6, 11);
  Write(std::string(30, 'a'));
  ExpectCursor(7, 11);
  Write(E + "[5;1H" + "b" + E + "[K" + E + "[99;1H" + std::string(35, 'c'));
  ExpectCursor(15, 16);
  EXPECT_EQ(Text(14, 11, 30), std::string(30, 'c'));
  EXPECT_EQ(Text(15, 11, 30), "ccccc" + std::string(25, ' '));
  EXPECT_EQ(Text(6, 11, 30), std::string(30, ' '));  // the a's scrolled out
  EXPECT_EQ(Text(9, 11, 1), "b");
  Write(E + "[99;99H\n" + "\x0c");
  ExpectOutsideUntouched();
}

TEST_F(SmallWindowTest, EditingCommandsStopAtTheWindowEdge) {
  Write(std::string(30, 'x') + E + "[1;5H" + Bytes({22, 9}) + "I" + Bytes({22, 14}));
  EXPECT_EQ(Text(6, 11, 30), std::string(4, 'x') + "Ix" + std::string(23, 'x') + " ");
  Write(Bytes({22, 12, 0x70, 99, 99}) + Bytes({22, 13, 0x70, '*', 99, 99}));
  Write(Bytes({22, 10, 1, 1, 1, 99, 99, 22, 11, 1, 1, 1, 99, 99}));
  Write(Bytes({25, 'r', 255}) + Bytes({22, 25, 2, 'p', '\n', 255}));
  ExpectOutsideUntouched();
  EXPECT_TRUE(writer.Consistent());
}

TEST_F(WriterTest, AWindowOffTheScreenBecomesTheWholeScreen) {
  struct Window {
    int left, top, right, bottom;
  };
  for (Window bad : {Window{1, 1, 81, 23}, Window{1, 1, 80, 26}, Window{5, 1, 4, 23},
                     Window{1, 9, 80, 8}, Window{0, 1, 80, 23}, Window{1, -3, 80, 23}}) {
    SCOPED_TRACE(testing::Message()
                 << bad.left << "," << bad.top << "," << bad.right << "," << bad.bottom);
    writer.SetWindow(bad.left, bad.top, bad.right, bad.bottom);
    ExpectCursor(1, 1);
    Write(E + "[99;99H");
    ExpectCursor(25, 80);
    EXPECT_TRUE(writer.Consistent());
  }
}

// Real art plus every command, so the count covers all paths of the writer.
std::string LargeInput() {
  std::string art;
  std::filesystem::path dir = std::filesystem::path(ZK_SOURCE_DIR) / "../shared/corpus/art";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(entry.path(), std::ios::binary);
    art.append(std::istreambuf_iterator<char>(in), {});
  }
  std::string mixed = E + "[1;5;7m" + E + "[31;44mcolour" + E + "[s" + E + "[10;10H" + E + "[u" +
                      E + "[K" + E + "[2J" + E + "[MFmusic" + Bytes({14}) +
                      Bytes({22, 1, 0x1e, 22, 2, 22, 3, 22, 4, 22, 5, 22, 6, 22, 7}) +
                      Bytes({22, 8, 5, 5, 22, 9}) + "ins" + Bytes({22, 10, 1, 1, 1, 23, 80}) +
                      Bytes({22, 11, 0, 1, 1, 23, 80, 22, 12, 7, 2, 2, 22, 13, 7, 'x', 2, 2}) +
                      Bytes({22, 14, 25, 'r', 200}) +
                      Bytes({22, 25, 8, 'a', 22, 25, 2, 'b', 'c', 9, '\n', 30}) + "\t\b\r\n\x0c" +
                      std::string(500, 'p') + "\n";
  std::string out;
  for (int i = 0; i < 50; ++i) out += mixed;
  return out + art;
}

TEST_F(WriterTest, InterpretingAllocatesNothing) {
  std::string input = LargeInput();
  Write(input);  // warm up
  long before = allocations.load();
  Write(input);
  EXPECT_EQ(allocations.load() - before, 0) << "over " << input.size() << " bytes";
}

}  // namespace
}  // namespace zk
