// Arbitrary bytes through the local screen writer, in a window of random size,
// split into writes at random points. After every write the cursor must lie
// inside the window, the hardware cursor on it, no cell outside the window
// may have changed, and the interpreter must be in a defined state.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "doorkit/local_writer.h"
#include "machine/screen.h"

namespace {

struct Window {
  int left, top, right, bottom;
};

// The window the writer must end up with: what SetWindow was given when it
// lies on the screen, else the whole screen.
Window Effective(Window w) {
  bool on_screen = w.left >= 1 && w.top >= 1 && w.left <= w.right && w.top <= w.bottom &&
                   w.right <= zk::kScreenCols && w.bottom <= zk::kScreenRows;
  return on_screen ? w : Window{1, 1, zk::kScreenCols, zk::kScreenRows};
}

[[noreturn]] void Fail(const char* what, int row, int col) {
  std::fprintf(stderr, "local writer: %s (row %d, column %d)\n", what, row, col);
  std::abort();
}

void Check(const zk::LocalScreenWriter& writer, const zk::Screen& screen, const zk::Screen& before,
           Window w) {
  int row = writer.cursor_row(), col = writer.cursor_col();
  if (!writer.Consistent()) Fail("inconsistent state", row, col);
  if (row < w.top || row > w.bottom || col < w.left || col > w.right) {
    Fail("cursor outside the window", row, col);
  }
  if (screen.cursor_row0() != row - 1 || screen.cursor_col0() != col - 1) {
    Fail("hardware cursor not on the cursor", row, col);
  }
  for (int r = 1; r <= zk::kScreenRows; ++r) {
    for (int c = 1; c <= zk::kScreenCols; ++c) {
      bool inside = r >= w.top && r <= w.bottom && c >= w.left && c <= w.right;
      if (!inside && !(screen.At(r, c) == before.At(r, c))) Fail("cell outside written", r, c);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  zk::Screen screen;
  for (int r = 1; r <= zk::kScreenRows; ++r) {
    for (int c = 1; c <= zk::kScreenCols; ++c) screen.At(r, c) = zk::Cell{uint8_t(r * 7 + c), 0x5a};
  }
  zk::LocalScreenWriter writer(screen);
  writer.set_avatar_switch(input.ConsumeBool());
  writer.set_mono(input.ConsumeBool());
  writer.set_window_bottom(input.ConsumeIntegral<int16_t>());

  Window window{1, 1, zk::kScreenCols, 23};
  if (input.ConsumeBool()) {
    Window asked{input.ConsumeIntegralInRange(-1, 81), input.ConsumeIntegralInRange(-1, 26),
                 input.ConsumeIntegralInRange(-1, 81), input.ConsumeIntegralInRange(-1, 26)};
    writer.SetWindow(asked.left, asked.top, asked.right, asked.bottom);
    window = Effective(asked);
  }
  const zk::Screen before = screen;
  uint32_t seed = input.ConsumeIntegral<uint32_t>();
  std::string bytes = input.ConsumeRemainingBytesAsString();

  size_t at = 0;
  while (at < bytes.size()) {
    seed = seed * 1103515245u + 12345u;
    size_t length = 1 + (seed >> 16) % ((seed & 1) ? 8 : 4096);  // short and long writes
    writer.DoorLocalWrite(std::string_view(bytes).substr(at, length));
    at += length;
    Check(writer, screen, before, window);
  }
  writer.DoorLocalWrite("");
  Check(writer, screen, before, window);
  return 0;
}
