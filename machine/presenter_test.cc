#include "machine/presenter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "machine/cp437.h"

#if ZK_HAVE_VTERM
#include <vterm.h>
#endif

namespace zk {
namespace {

// PC colour number to the ANSI palette index a terminal uses for it.
int AnsiIndex(int pc) {
  static const int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  return (pc & 8) + kAnsi[pc & 7];
}

char32_t CodePoint(std::string_view utf8) {
  unsigned char lead = utf8[0];
  if (lead < 0x80) return lead;
  if (lead < 0xE0) return ((lead & 0x1F) << 6) | (utf8[1] & 0x3F);
  return ((lead & 0x0F) << 12) | ((utf8[1] & 0x3F) << 6) | (utf8[2] & 0x3F);
}

void FillRandomly(Screen& screen, std::mt19937& rng) {
  for (int row = 1; row <= kScreenRows; ++row) {
    for (int col = 1; col <= kScreenCols; ++col)
      screen.At(row, col) = Cell{uint8_t(rng()), uint8_t(rng())};
  }
  screen.SetCursor(int(rng() % kScreenRows), int(rng() % kScreenCols));
}

#if ZK_HAVE_VTERM
// A reference terminal (libvterm) that the presenter's bytes are played into,
// 80x25 like the smallest terminal a sysop may use.
class ReferenceTerminal {
 public:
  ReferenceTerminal() : vt_(vterm_new(kScreenRows, kScreenCols)) {
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_reset(screen_, 1);
  }
  ~ReferenceTerminal() { vterm_free(vt_); }

  void Play(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

  // Empty when the terminal shows exactly the cells and the cursor.
  std::string Mismatch(const Screen& screen) {
    for (int row0 = 0; row0 < kScreenRows; ++row0) {
      for (int col0 = 0; col0 < kScreenCols; ++col0) {
        VTermScreenCell got;
        vterm_screen_get_cell(screen_, VTermPos{row0, col0}, &got);
        const Cell& want = screen.At(row0 + 1, col0 + 1);
        char32_t glyph = CodePoint(Cp437ToUtf8(want.ch));
        char32_t shown = got.chars[0] == 0 ? U' ' : got.chars[0];
        bool colours = VTERM_COLOR_IS_INDEXED(&got.fg) && VTERM_COLOR_IS_INDEXED(&got.bg) &&
                       got.fg.indexed.idx == AnsiIndex(want.attr & 15) &&
                       got.bg.indexed.idx == AnsiIndex((want.attr >> 4) & 7);
        if (shown != glyph || !colours || bool(got.attrs.blink) != bool(want.attr & 0x80)) {
          return "cell " + std::to_string(row0 + 1) + "," + std::to_string(col0 + 1) + " byte " +
                 std::to_string(want.ch) + " attr " + std::to_string(want.attr);
        }
      }
    }
    VTermPos cursor;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &cursor);
    if (cursor.row != screen.cursor_row0() || cursor.col != screen.cursor_col0()) {
      return "cursor at " + std::to_string(cursor.row) + "," + std::to_string(cursor.col);
    }
    return "";
  }

 private:
  VTerm* vt_;
  VTermScreen* screen_;
};

TEST(Presenter, TheTerminalShowsEveryGlyphAndColour) {
  Screen screen;
  // All 256 bytes under all 256 attributes, spread over the screen.
  for (int i = 0; i < kScreenRows * kScreenCols; ++i) {
    screen.At(i / kScreenCols + 1, i % kScreenCols + 1) =
        Cell{uint8_t(i), uint8_t(i * 7 + i / 256)};
  }
  screen.SetCursor(24, 79);
  Presenter presenter;
  ReferenceTerminal terminal;
  std::string out(Presenter::kEnter);
  presenter.Present(screen, out);
  terminal.Play(out);
  EXPECT_EQ(terminal.Mismatch(screen), "");
}

TEST(Presenter, ChangesKeepTheTerminalInStep) {
  std::mt19937 rng(437);
  Screen screen;
  Presenter presenter;
  ReferenceTerminal terminal;
  std::string out(Presenter::kEnter);
  FillRandomly(screen, rng);
  for (int round = 0; round < 300; ++round) {
    presenter.Present(screen, out);
    terminal.Play(out);
    ASSERT_EQ(terminal.Mismatch(screen), "") << "round " << round;
    out.clear();
    // A few writes, scrolls and cursor moves, as the door makes them.
    switch (rng() % 4) {
      case 0: {
        std::string text(rng() % 100, 'x');
        for (char& c : text) c = char(rng());
        screen.VideoWrite(text, int(rng() % 25) + 1, int(rng() % 80) + 1, uint8_t(rng()));
        break;
      }
      case 1:
        screen.ScrollUp(int(rng() % 3), uint8_t(rng()), 0, 0, 22, 79);
        break;
      case 2:
        screen.ScrollDown(1, 0x1F, int(rng() % 10), 5, 20, 70);
        break;
      case 3:
        screen.At(int(rng() % 25) + 1, int(rng() % 80) + 1) = Cell{uint8_t(rng()), uint8_t(rng())};
        break;
    }
    screen.SetCursor(int(rng() % kScreenRows), int(rng() % kScreenCols));
  }
}

TEST(Presenter, TheLastCellNeverScrollsTheScreen) {
  Screen screen;
  screen.VideoWrite("top", 1, 1, 0x1E);
  Presenter presenter;
  ReferenceTerminal terminal;
  std::string out(Presenter::kEnter);
  presenter.Present(screen, out);
  terminal.Play(out);
  out.clear();
  screen.VideoWrite("ZZ", 25, 79, 0x4F);  // the bottom right corner
  screen.SetCursor(0, 0);
  presenter.Present(screen, out);
  terminal.Play(out);
  EXPECT_EQ(terminal.Mismatch(screen), "");
}

TEST(Presenter, InvalidateDrawsEverythingAgain) {
  std::mt19937 rng(1);
  Screen screen;
  FillRandomly(screen, rng);
  Presenter presenter;
  std::string out;
  presenter.Present(screen, out);
  ReferenceTerminal terminal;
  terminal.Play("\x1b[31mgarbage a shell left behind\r\n$ ");
  presenter.Invalidate();
  out.clear();
  presenter.Present(screen, out);
  terminal.Play(out);
  EXPECT_EQ(terminal.Mismatch(screen), "");
}
#endif  // ZK_HAVE_VTERM

TEST(Presenter, SendsOnlyWhatChanged) {
  std::mt19937 rng(2);
  Screen screen;
  FillRandomly(screen, rng);
  Presenter presenter;
  std::string out;
  presenter.Present(screen, out);
  size_t full = out.size();
  EXPECT_GT(full, 2000u);

  out.clear();
  presenter.Present(screen, out);
  EXPECT_EQ(out, "") << "nothing changed, nothing is sent";

  screen.SetCursor(3, 4);
  presenter.Present(screen, out);
  EXPECT_EQ(out, "\x1b[4;5H\x1b[?25h") << "only the cursor moved";

  out.clear();
  screen.At(10, 20) = Cell{'A', 0x1F};
  presenter.Present(screen, out);
  EXPECT_EQ(out, "\x1b[?25l\x1b[10;20H\x1b[0;97;44mA\x1b[4;5H\x1b[?25h");

  // Two changes close together go out as one run; far apart, as two.
  out.clear();
  screen.At(12, 1) = Cell{'B', 0x1F};
  screen.At(12, 3) = Cell{'C', 0x1F};
  screen.At(12, 70) = Cell{'D', 0x1F};
  presenter.Present(screen, out);
  EXPECT_LT(out.size(), 80u);
  EXPECT_NE(out.find("\x1b[12;1HB"), std::string::npos) << out;
  EXPECT_NE(out.find("C\x1b[12;70HD"), std::string::npos) << out;
}

TEST(Presenter, AFullChangeStaysCompact) {
  // Same attribute everywhere: one SGR for the whole screen, one position per row.
  Screen screen;
  for (int row = 1; row <= kScreenRows; ++row)
    screen.VideoWrite(std::string(80, '\xdb'), row, 1, 0x1E);
  Presenter presenter;
  std::string out;
  presenter.Present(screen, out);
  out.clear();
  for (int row = 1; row <= kScreenRows; ++row)
    screen.VideoWrite(std::string(80, '\xb0'), row, 1, 0x1E);
  presenter.Present(screen, out);
  EXPECT_LE(out.size(), 2000u * 3 + 25 * 8 + 30);
  EXPECT_EQ(out.find("\x1b[0;"), std::string::npos) << "the attribute did not change";
}

}  // namespace
}  // namespace zk
