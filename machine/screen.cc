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
  for (int row = r.top; row <= r.bottom; ++row) {
    int from = row + lines;
    for (int col = r.left; col <= r.right; ++col) {
      cells_[row * kScreenCols + col] =
          from <= r.bottom ? cells_[from * kScreenCols + col] : Cell{' ', attr};
    }
  }
}

void Screen::ScrollDown(int lines, uint8_t attr, int top, int left, int bottom, int right) {
  Rect r = Clip(top, left, bottom, right);
  if (r.empty()) return;
  int height = r.bottom - r.top + 1;
  if (lines <= 0 || lines >= height) lines = height;
  for (int row = r.bottom; row >= r.top; --row) {
    int from = row - lines;
    for (int col = r.left; col <= r.right; ++col) {
      cells_[row * kScreenCols + col] =
          from >= r.top ? cells_[from * kScreenCols + col] : Cell{' ', attr};
    }
  }
}

void Screen::SetCursor(int row0, int col0) {
  cursor_row0_ = std::clamp(row0, 0, kScreenRows - 1);
  cursor_col0_ = std::clamp(col0, 0, kScreenCols - 1);
}

}  // namespace zk
