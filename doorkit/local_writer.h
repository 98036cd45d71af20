// The local screen writer: interprets the byte stream the caller gets (plain
// text, ANSI, AVATAR) into cells of the local screen's text window. It knows
// cells and nothing else: no terminal, no file, no port.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "machine/screen.h"

namespace zk {

class LocalScreenWriter {
 public:
  explicit LocalScreenWriter(Screen& screen);

  // Attribute 7, interpreter idle, the colour map, window 1..80 x 1..23.
  void Reset();
  void SetWindow(int left, int top, int right, int bottom);
  // Interprets each byte, then puts the hardware cursor at the writer's cursor.
  void DoorLocalWrite(std::string_view text);

  uint8_t attribute() const;
  int cursor_row() const;  // 1-based
  int cursor_col() const;
  void set_avatar_switch(bool on);
  void set_mono(bool mono);
  void set_window_bottom(int16_t rows);  // DoorSettings(6), the clear-area line count

  // Window and interpreter invariants hold (for the fuzzer and tests).
  bool Consistent() const;

 private:
  struct State;
  Screen& screen_;
  // Implementation state lives in the .cc; see there.
};

}  // namespace zk
