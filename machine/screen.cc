#include "machine/screen.h"

#include <algorithm>

namespace zk {

void Screen::VideoWrite(std::string_view text, int row, int col, uint8_t attr) {
  long offset = (long(row) - 1) * kScreenCols + (long(col) - 1);
  for (unsigned char c : text) {
    if (offset >= 0 && offset < long(cells_.size())) cells_[offset] = Cell{c, attr};
    ++offset;
  }
}

namespace {

struct Rect {
  int top, left, bottom, right;
  bool empty() const { return top > bottom || left > right; }
};

Rect Clip(int top, int left, int bottom, int right) {
  return Rect{std::max(top, 0), std::max(left, 0), std::min(bottom, kScreenRows - 1),
              std::min(right, kScreenCols - 1)};
}

}  // namespace

void Screen::ScrollUp(int lines, uint8_t attr, int top, int left, int bottom, int right) {
  Rect r = Clip(top, left, bottom, right);
  if (r.empty()) return;
  int height = r.bottom - r.top + 1;
  if (lines <= 0 || lines >= height) lines = height;
  // Block copies: every line feed on the bottom row comes here. Full-width
  // rows are one contiguous block.
  int width = r.right - r.left + 1;
  if (width == kScreenCols) {
    Cell* top_cell = &cells_[r.top * kScreenCols];
    int kept = (height - lines) * kScreenCols;
    std::copy_n(top_cell + lines * kScreenCols, kept, top_cell);
    std::fill_n(top_cell + kept, lines * kScreenCols, Cell{' ', attr});
    return;
  }
  for (int row = r.top; row <= r.bottom; ++row) {
    Cell* to = &cells_[row * kScreenCols + r.left];
    int from = row + lines;
    if (from <= r.bottom) {
      std::copy_n(&cells_[from * kScreenCols + r.left], width, to);
    } else {
      std::fill_n(to, width, Cell{' ', attr});
    }
  }
}

void Screen::ScrollDown(int lines, uint8_t attr, int top, int left, int bottom, int right) {
  Rect r = Clip(top, left, bottom, right);
  if (r.empty()) return;
  int height = r.bottom - r.top + 1;
  if (lines <= 0 || lines >= height) lines = height;
  int width = r.right - r.left + 1;
  if (width == kScreenCols) {
    Cell* top_cell = &cells_[r.top * kScreenCols];
    int kept = (height - lines) * kScreenCols;
    std::copy_backward(top_cell, top_cell + kept, top_cell + height * kScreenCols);
    std::fill_n(top_cell, lines * kScreenCols, Cell{' ', attr});
    return;
  }
  for (int row = r.bottom; row >= r.top; --row) {
    Cell* to = &cells_[row * kScreenCols + r.left];
    int from = row - lines;
    if (from >= r.top) {
      std::copy_n(&cells_[from * kScreenCols + r.left], width, to);
    } else {
      std::fill_n(to, width, Cell{' ', attr});
    }
  }
}

void Screen::SetCursor(int row0, int col0) {
  cursor_row0_ = std::clamp(row0, 0, kScreenRows - 1);
  cursor_col0_ = std::clamp(col0, 0, kScreenCols - 1);
}

}  // namespace zk
