#include "machine/screen.h"

#include <gtest/gtest.h>

#include <random>

namespace zk {
namespace {

// The BIOS scroll cell by cell, as plainly as it can be written; the block
// copies of Screen must agree with it on every rectangle.
void ReferenceScroll(std::array<Cell, kScreenRows * kScreenCols>& cells, bool up, int lines,
                     uint8_t attr, int top, int left, int bottom, int right) {
  top = std::max(top, 0), left = std::max(left, 0);
  bottom = std::min(bottom, kScreenRows - 1), right = std::min(right, kScreenCols - 1);
  if (top > bottom || left > right) return;
  int height = bottom - top + 1;
  if (lines <= 0 || lines >= height) lines = height;
  auto old = cells;
  for (int row = top; row <= bottom; ++row) {
    int from = up ? row + lines : row - lines;
    for (int col = left; col <= right; ++col) {
      bool inside = from >= top && from <= bottom;
      cells[row * kScreenCols + col] = inside ? old[from * kScreenCols + col] : Cell{' ', attr};
    }
  }
}

TEST(ScreenScroll, AgreesWithTheCellByCellScroll) {
  std::mt19937 random(7);
  Screen screen;
  for (int row = 1; row <= kScreenRows; ++row) {
    for (int col = 1; col <= kScreenCols; ++col) screen.At(row, col) = Cell{uint8_t(random()), 7};
  }
  auto want = screen.cells();
  for (int i = 0; i < 5000; ++i) {
    bool up = random() % 2;
    int lines = int(random() % 30) - 2;
    uint8_t attr = uint8_t(random());
    int top = int(random() % 28) - 2, bottom = int(random() % 28) - 2;
    int left = random() % 4 == 0 ? 0 : int(random() % 84) - 2;
    int right = random() % 4 == 0 ? kScreenCols - 1 : int(random() % 84) - 2;
    if (up) {
      screen.ScrollUp(lines, attr, top, left, bottom, right);
    } else {
      screen.ScrollDown(lines, attr, top, left, bottom, right);
    }
    ReferenceScroll(want, up, lines, attr, top, left, bottom, right);
    ASSERT_EQ(screen.cells(), want) << (up ? "up " : "down ") << lines << " lines, rows " << top
                                    << ".." << bottom << ", columns " << left << ".." << right;
  }
}

}  // namespace
}  // namespace zk
