// Shows the cell buffer on a terminal: cells in, terminal bytes out. CP437
// glyphs go out as UTF-8 and attributes as SGR; after the first full drawing
// only the cells that changed since the last Present are sent. Knows nothing
// of file descriptors (the console writes the bytes) or of ANSI parsing.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "machine/screen.h"

namespace zk {

class Presenter {
 public:
  // Takes the terminal over: the alternate screen, no automatic wrap (so the
  // last cell of a row never scrolls), the cursor hidden until drawn.
  static constexpr std::string_view kEnter = "\x1b[?1049h\x1b[?7l\x1b[?25l";
  // Gives it back; a constant, because a signal handler writes it too.
  static constexpr const char* kLeave = "\x1b[0m\x1b[?7h\x1b[?25h\x1b[?1049l";
  // The terminal as a shell expects it, on the screen the door drew.
  static constexpr std::string_view kShell = "\x1b[0m\x1b[?7h\x1b[?25h";

  // Appends to out what brings the terminal from the last presented state to
  // screen (nothing when nothing changed). The first call, and the first
  // after Invalidate, clears the terminal and draws every cell.
  void Present(const Screen& screen, std::string& out);
  // The terminal's content is unknown (a shell ran, output was lost).
  void Invalidate() { valid_ = false; }

 private:
  void MoveTo(int row0, int col0, std::string& out);
  void DrawRun(const Screen& screen, int row0, int first, int last, std::string& out);

  std::array<Cell, kScreenRows * kScreenCols> shown_{};
  bool valid_ = false;
  // What the terminal has now; -1 where unknown.
  int attr_ = -1;
  int row0_ = -1, col0_ = -1;
  int cursor_row0_ = -1, cursor_col0_ = -1;  // where the visible cursor was left
};

}  // namespace zk
