// Code page 437, the PC's character set, and PC text attributes, in the terms
// of a modern terminal: UTF-8 glyphs and SGR sequences.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zk {

// The UTF-8 glyph the PC shows for byte b. Every byte has one: 0..31 are the
// PC's control-code glyphs (smileys, card suits, arrows), 127 is the house,
// 0 and 255 show as blanks (space and no-break space).
std::string_view Cp437ToUtf8(uint8_t b);

// The byte whose glyph is the code point c, or -1 when code page 437 has none.
// ASCII (0..127) maps to itself, so typed control characters stay what they are.
int Utf8ToCp437(char32_t c);

// The complete SGR sequence for a PC attribute (background * 16 + foreground,
// bit 3 bright, bit 7 blink): ESC [ 0 ; fg ; bg [; 5] m. Bright foregrounds use
// 90..97, so a terminal never switches to a bold font.
std::string AttributeToSgr(uint8_t attr);
// The same, appended to out (no allocation once out has room).
void AppendAttributeSgr(std::string& out, uint8_t attr);

}  // namespace zk
