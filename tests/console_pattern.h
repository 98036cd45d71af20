// The screen the console probe draws and the console tests expect: every
// byte under a spread of attributes (blink included), so one look at the
// terminal checks all glyphs and colours.
#pragma once

#include <cstdint>

#include "machine/screen.h"

namespace zk {

inline Cell ProbePatternCell(int row, int col) {
  int i = (row - 1) * kScreenCols + (col - 1);
  return Cell{uint8_t(i % 256), uint8_t((i * 7 + i / 256) % 256)};
}

inline void DrawProbePattern(Screen& screen) {
  for (int row = 1; row <= kScreenRows; ++row) {
    for (int col = 1; col <= kScreenCols; ++col) screen.At(row, col) = ProbePatternCell(row, col);
  }
  screen.SetCursor(11, 39);
}

// What the probe writes when told to change the screen.
inline constexpr const char* kProbeChange = "Changed \x01\x02\x03 \xc9\xcd\xbb";
inline constexpr int kProbeChangeRow = 5;
inline constexpr int kProbeChangeCol = 10;
inline constexpr uint8_t kProbeChangeAttr = 0x9E;  // blinking yellow on blue

}  // namespace zk
