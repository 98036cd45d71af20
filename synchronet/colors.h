// The alert in Synchronet's own colour codes. Synchronet adapts its Ctrl-A
// codes to each caller's terminal (ANSI sequences for an ANSI terminal,
// nothing for a plain one), while escape sequences in a node message reach
// every caller as they are, a plain terminal included.
#pragma once

#include <string>
#include <string_view>

namespace zk {

// The text with each ANSI colour sequence (ESC [ ... m) turned into the
// Ctrl-A codes that give the same colours, and every other escape sequence
// (cursor movement, clearing, modes) left out; all other bytes are kept. The
// first colour change starts from Synchronet's normal colour (^An), and the
// text ends in it again when its colours were changed.
std::string AnsiToCtrlA(std::string_view text);

// A caller's name as Synchronet shows it as typed: each Ctrl-A (byte 1),
// which would start one of its codes (a colour, a clear screen, a pause),
// becomes the two characters ^A. Synchronet has no code that prints a Ctrl-A
// itself, so the caret form is the one that reads as what was typed; every
// other byte is kept.
std::string CtrlAShownAsTyped(std::string_view name);

}  // namespace zk
