// The local text screen: 25 rows of 80 cells, each a character byte and an
// attribute byte, as PC text-mode video memory holds them. Everything the sysop
// sees is written here; a presenter (console.h) shows it on a terminal.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zk {

inline constexpr int kScreenRows = 25;
inline constexpr int kScreenCols = 80;

struct Cell {
  uint8_t ch = ' ';
  uint8_t attr = 7;
  bool operator==(const Cell&) const = default;
};

class Screen {
 public:
  Screen() { cells_.fill(Cell{}); }

  // Rows and columns count from 1, as everywhere above the BIOS.
  Cell& At(int row, int col) { return cells_[(row - 1) * kScreenCols + (col - 1)]; }
  const Cell& At(int row, int col) const { return cells_[(row - 1) * kScreenCols + (col - 1)]; }
  // Cell by byte offset into video memory: (row-1)*160 + (col-1)*2.
  Cell& AtOffset(int offset) { return cells_[offset / 2]; }
  const std::array<Cell, kScreenRows * kScreenCols>& cells() const { return cells_; }

  // Stores each byte with attr into consecutive cells from (row, col),
  // continuing into the next row past column 80. Nothing is interpreted.
  // Cells beyond the end of the buffer are never written.
  void VideoWrite(std::string_view text, int row, int col, uint8_t attr);

  // BIOS video services 06h/07h: rows and columns 0-based, inclusive. The
  // rectangle's content moves by `lines`; lines coming in are blanks in attr.
  // A line count of 0 (or one at least the rectangle's height) blanks it all.
  // Corners are clipped to the screen.
  void ScrollUp(int lines, uint8_t attr, int top, int left, int bottom, int right);
  void ScrollDown(int lines, uint8_t attr, int top, int left, int bottom, int right);

  // BIOS video service 02h: the hardware cursor, 0-based.
  void SetCursor(int row0, int col0);
  int cursor_row0() const { return cursor_row0_; }
  int cursor_col0() const { return cursor_col0_; }

  // Blank the whole screen in attribute 7 (BIOS clear).
  void Clear() { ScrollUp(0, 7, 0, 0, kScreenRows - 1, kScreenCols - 1); }

 private:
  std::array<Cell, kScreenRows * kScreenCols> cells_;
  int cursor_row0_ = 0;
  int cursor_col0_ = 0;
};

}  // namespace zk
