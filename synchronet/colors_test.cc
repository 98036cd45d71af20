#include "synchronet/colors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "synchronet/bbs_support.h"

namespace zk {
namespace {

using testing::ShownOnPlainTerminal;
using testing::SynchronetRecording;

// Each printable byte with the colour it is shown in: foreground, background,
// bright and blinking packed as a PC attribute.
struct Cell {
  char c;
  int attr;
  bool operator==(const Cell&) const = default;
};
void PrintTo(const Cell& cell, std::ostream* os) {
  *os << "'" << cell.c << "'/" << std::hex << cell.attr;
}

struct Pen {
  int fg = 7, bg = 0;
  bool bright = false, blink = false;
  int Attr() const { return fg | bg << 4 | (bright ? 8 : 0) | (blink ? 0x80 : 0); }
};

// An ANSI terminal's view of the colour sequences (and no other kind).
std::vector<Cell> ShownByAnsi(std::string_view text) {
  std::vector<Cell> cells;
  Pen pen;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t end = text.find('m', i);
      std::string params(text.substr(i + 2, end - i - 2));
      params += ';';
      for (size_t from = 0, semi; (semi = params.find(';', from)) != std::string::npos;
           from = semi + 1) {
        int p = std::atoi(params.substr(from, semi - from).c_str());
        if (p == 0) pen = Pen();
        if (p == 1) pen.bright = true;
        if (p == 5) pen.blink = true;
        if (p >= 30 && p <= 37) pen.fg = p - 30;
        if (p >= 40 && p <= 47) pen.bg = p - 40;
      }
      i = end;
    } else if (uint8_t(text[i]) >= 0x20) {
      cells.push_back({text[i], pen.Attr()});
    }
  }
  return cells;
}

// Synchronet's view of its Ctrl-A codes.
std::vector<Cell> ShownBySynchronet(std::string_view text) {
  std::vector<Cell> cells;
  Pen pen;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x01' && i + 1 < text.size()) {
      const char code = char(std::tolower(text[++i]));
      const std::string_view letters = "krgybmcw";
      if (code == 'n') pen = Pen();
      if (code == 'h') pen.bright = true;
      if (code == 'i') pen.blink = true;
      if (letters.find(code) != std::string_view::npos) pen.fg = int(letters.find(code));
      if (code >= '0' && code <= '7') pen.bg = code - '0';
    } else if (uint8_t(text[i]) >= 0x20) {
      cells.push_back({text[i], pen.Attr()});
    }
  }
  return cells;
}

// Six lines with ESC[...m colours and the same six with Ctrl-A codes (their
// colours differ in one digit), both written by Synchronet's own putnmsg()
// on a real Synchronet.
TEST(AnsiToCtrlA, TheRecordedEscapeMessageKeepsItsColoursAndReachesPlainTerminalsAsText) {
  const std::string ansi = SynchronetRecording("n002.msg.ansi-esc");
  const std::string own = SynchronetRecording("n002.msg");
  const std::string converted = AnsiToCtrlA(ansi);
  EXPECT_EQ(converted.find('\x1b'), std::string::npos);
  EXPECT_EQ(ShownBySynchronet(converted), ShownByAnsi(ansi));
  // The model of Synchronet's codes above matches what it sent an ANSI
  // caller for its own message.
  const std::vector<Cell> own_cells = ShownBySynchronet(own);
  const std::vector<Cell> received = ShownByAnsi(SynchronetRecording("shown.ansi-caller.raw"));
  ASSERT_GE(received.size(), own_cells.size());
  EXPECT_EQ(std::vector<Cell>(received.begin(), received.begin() + long(own_cells.size())),
            own_cells);
  // A plain terminal gets the text without a code, byte for byte what the
  // recorded dumb caller got for Synchronet's own message.
  const std::string dumb = SynchronetRecording("shown.dumb-caller.raw");
  EXPECT_EQ(ShownOnPlainTerminal(converted), ShownOnPlainTerminal(own));
  EXPECT_EQ(dumb.substr(0, 2 + ShownOnPlainTerminal(own).size()),
            "\r\n" + ShownOnPlainTerminal(converted));
  // Whereas the escape message reached that caller with its escapes.
  EXPECT_NE(SynchronetRecording("shown.dumb-caller.ansi-esc.raw").find("\x1b[0;1;37m"),
            std::string::npos);
}

// Ctrl-A codes written as ^A, so that a code such as ^Ab cannot run into a
// hexadecimal escape.
std::string WithCtrlA(std::string text) {
  for (size_t at; (at = text.find("^A")) != std::string::npos;) text.replace(at, 2, "\x01");
  return text;
}

TEST(AnsiToCtrlA, ColoursBecomeCodesAndEveryOtherSequenceIsLeftOut) {
  struct Case {
    const char* what;
    std::string ansi;
    std::string ctrl_a;
  } cases[] = {
      {"no colours: unchanged", "Jade Willows has just logged into Node 2\r\n",
       "Jade Willows has just logged into Node 2\r\n"},
      {"the first change starts from normal", "\x1b[1;33mHi", "^An^Ah^AyHi^An"},
      {"a reset alone", "\x1b[0mHi", "^AnHi"},
      {"ESC[m is a reset", "\x1b[31mA\x1b[mB", "^An^ArA^AwB"},
      {"only what changes", "\x1b[0;1;37mA\x1b[0;1;37mB\x1b[33mC", "^An^AhAB^AyC^An"},
      {"brightness off takes a normal", "\x1b[1;36mA\x1b[22mB", "^An^Ah^AcA^An^AcB^An"},
      {"blink, and blink off", "\x1b[5;31mA\x1b[25mB", "^An^Ai^ArA^An^ArB^An"},
      {"backgrounds", "\x1b[44;37mA\x1b[49mB", "^An^A4A^A0B"},
      {"bright colours 90-97", "\x1b[92mA", "^An^Ah^AgA^An"},
      {"reverse video swaps the colours", "\x1b[0;7mA\x1b[27mB", "^An^Ak^A7A^Aw^A0B"},
      {"256 colours and true colour have no code", "\x1b[38;5;196;1mA\x1b[48;2;1;2;3mB",
       "^An^AhAB^An"},
      {"underline has none", "\x1b[4mA", "^AnA"},
      {"cursor movement and clearing are left out", "\x1b[2J\x1b[H\x1b[10;5HA\x1b[5CB\x1b[K", "AB"},
      {"private and other sequences are left out",
       "\x1b[?25l\x1b(B\x1b"
       "7A\x1b[?33h",
       "A"},
      {"an unfinished sequence keeps the line end", "A\x1b[1;3\r\nB", "A\r\nB"},
      {"a lone ESC at the end", "A\x1b", "A"},
      {"Ctrl-A codes of the sysop's own pass", "\x01h\x01rA", "^Ah^ArA"},
      {"CP437 passes for Synchronet to map", "\x1b[34m\xdb\xb3\xfe", "^An^Ab\xdb\xb3\xfe^An"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AnsiToCtrlA(c.ansi), WithCtrlA(c.ctrl_a)) << c.what;
  }
}

// A caller's name is shown as typed: a Ctrl-A in it is no code (Synchronet
// has none that prints the byte itself, so it becomes the caret form ^A),
// while the template around it keeps its colours.
TEST(CtrlAShownAsTyped, ANamesCtrlAIsShownAsTypedAndTheTemplateKeepsItsColours) {
  struct Case {
    std::string name, shown;
  } cases[] = {
      {"Jade Willows", "Jade Willows"},
      {"Ctl\x01rRed", "Ctl^ArRed"},
      {"\x01l\x01" "7\x01", "^Al^A7^A"},  // clear screen, background, a lone one at the end
      {"\x01\x01", "^A^A"},
      {"\xb0\x1b[1m", "\xb0\x1b[1m"},  // CP437 glyphs and other bytes as they are
  };
  for (const Case& c : cases) EXPECT_EQ(CtrlAShownAsTyped(c.name), c.shown) << c.name;

  const std::string stored =
      AnsiToCtrlA("\x1b[1;36m| " + CtrlAShownAsTyped("Ctl\x01rRed") + " is on\x1b[0m\r\n");
  std::vector<Cell> expected;
  for (char c : std::string("| Ctl^ArRed is on")) expected.push_back({c, 0x0E});  // bright cyan
  EXPECT_EQ(ShownBySynchronet(stored), expected);
  EXPECT_EQ(ShownOnPlainTerminal(stored), "| Ctl^ArRed is on\r\n");
}

}  // namespace
}  // namespace zk
