// Windows has no termios. What the door saves of a console or a serial line
// before changing it, and puts back afterwards, travels under this name so
// that the machine and serial headers read the same on both systems: the
// console's modes, code page and screen buffer, or a serial port's DCB (kept
// as bytes, so that this header needs no <windows.h>).
#pragma once

struct termios {
  long long input = 0;  // the console input handle input_mode belongs to; 0: none
  unsigned long input_mode = 0;
  unsigned long output_mode = 0;
  unsigned int output_code_page = 0;  // 0: unchanged
  long long screen = 0;               // the screen buffer to make active again; 0: none
  bool has_line_state = false;        // line_state holds a serial port's DCB
  alignas(8) unsigned char line_state[64] = {};
};
