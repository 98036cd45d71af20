#include "machine/presenter.h"

#include "machine/cp437.h"

namespace zk {
namespace {

// Unchanged cells between two changes are sent again when that is shorter
// than moving the cursor over them.
constexpr int kJoinGap = 4;

void AppendNumber(std::string& out, int n) {
  char digits[4];
  int count = 0;
  do {
    digits[count++] = char('0' + n % 10);
    n /= 10;
  } while (n > 0 && count < 4);
  while (count > 0) out += digits[--count];
}

}  // namespace

void Presenter::MoveTo(int row0, int col0, std::string& out) {
  if (row0 == row0_ && col0 == col0_) return;
  out += "\x1b[";
  AppendNumber(out, row0 + 1);
  out += ';';
  AppendNumber(out, col0 + 1);
  out += 'H';
  row0_ = row0;
  col0_ = col0;
}

void Presenter::DrawRun(const Screen& screen, int row0, int first, int last, std::string& out) {
  MoveTo(row0, first, out);
  for (int col0 = first; col0 <= last; ++col0) {
    const Cell& cell = screen.At(row0 + 1, col0 + 1);
    if (cell.attr != attr_) {
      AppendAttributeSgr(out, cell.attr);
      attr_ = cell.attr;
    }
    out += Cp437ToUtf8(cell.ch);
    shown_[row0 * kScreenCols + col0] = cell;
  }
  // Without automatic wrap the cursor stays on the last column once it is written.
  col0_ = last + 1 < kScreenCols ? last + 1 : -1;
}

void Presenter::Present(const Screen& screen, std::string& out) {
  size_t start = out.size();
  // Hide the cursor while cells change, so it never flickers across the screen.
  out += "\x1b[?25l";
  size_t body = out.size();
  bool full = !valid_;
  if (full) {
    out += "\x1b[0m\x1b[H\x1b[2J";
    attr_ = -1;
    row0_ = col0_ = 0;
    cursor_row0_ = cursor_col0_ = -1;
    valid_ = true;
  }
  const auto& cells = screen.cells();
  for (int row0 = 0; row0 < kScreenRows; ++row0) {
    int run_first = -1, run_last = -1;
    for (int col0 = 0; col0 < kScreenCols; ++col0) {
      int i = row0 * kScreenCols + col0;
      if (!full && cells[i] == shown_[i]) continue;
      if (run_first >= 0 && col0 - run_last > kJoinGap) {
        DrawRun(screen, row0, run_first, run_last, out);
        run_first = -1;
      }
      if (run_first < 0) run_first = col0;
      run_last = col0;
    }
    if (run_first >= 0) DrawRun(screen, row0, run_first, run_last, out);
  }
  bool drawn = out.size() != body;
  if (!drawn) out.resize(start);
  int row0 = screen.cursor_row0(), col0 = screen.cursor_col0();
  if (!drawn && row0 == cursor_row0_ && col0 == cursor_col0_) return;
  MoveTo(row0, col0, out);
  out += "\x1b[?25h";
  cursor_row0_ = row0;
  cursor_col0_ = col0;
}

}  // namespace zk
