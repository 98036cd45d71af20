#include "machine/cp437.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace zk {
namespace {

TEST(Cp437, GlyphsOfTheControlCodesAndTheUpperHalf) {
  std::string low;
  for (int b = 1; b < 32; ++b) low += Cp437ToUtf8(uint8_t(b));
  EXPECT_EQ(low, "☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼");
  EXPECT_EQ(Cp437ToUtf8(0), " ");
  EXPECT_EQ(Cp437ToUtf8('A'), "A");
  EXPECT_EQ(Cp437ToUtf8(127), "⌂");
  std::string high;
  for (int b = 128; b < 256; ++b) high += Cp437ToUtf8(uint8_t(b));
  EXPECT_EQ(high,
            "ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒáíóúñÑªº¿⌐¬½¼¡«»"
            "░▒▓│┤╡╢╖╕╣║╗╝╜╛┐└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀"
            "αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00a0");
}

TEST(Cp437, EveryGlyphReadsBackAsItsByte) {
  std::set<std::string> seen;
  for (int b = 1; b < 256; ++b) {
    std::string_view g = Cp437ToUtf8(uint8_t(b));
    EXPECT_TRUE(seen.insert(std::string(g)).second) << "glyph of " << b << " is not unique";
    // Decode the UTF-8 by hand so the test does not lean on the table.
    char32_t c = 0;
    unsigned char lead = g[0];
    if (lead < 0x80)
      c = lead;
    else if (lead < 0xE0)
      c = ((lead & 0x1F) << 6) | (g[1] & 0x3F);
    else
      c = ((lead & 0x0F) << 12) | ((g[1] & 0x3F) << 6) | (g[2] & 0x3F);
    EXPECT_EQ(Utf8ToCp437(c), b) << "byte " << b;
  }
}

TEST(Cp437, CharactersWithoutAGlyphAreRefused) {
  EXPECT_EQ(Utf8ToCp437(U'€'), -1);
  EXPECT_EQ(Utf8ToCp437(U'漢'), -1);
  EXPECT_EQ(Utf8ToCp437(0x1F600), -1);
  EXPECT_EQ(Utf8ToCp437(U'é'), 130);
  EXPECT_EQ(Utf8ToCp437(27), 27);
  EXPECT_EQ(Utf8ToCp437(127), 127);
}

TEST(Cp437, AttributesAsSgr) {
  struct Case {
    uint8_t attr;
    const char* sgr;
  } cases[] = {
      {0x07, "\x1b[0;37;40m"},    // light grey on black
      {0x1F, "\x1b[0;97;44m"},    // bright white on blue
      {0x4E, "\x1b[0;93;41m"},    // yellow on red
      {0x01, "\x1b[0;34;40m"},    // blue: PC 1 is ANSI 4
      {0x36, "\x1b[0;33;46m"},    // brown on cyan
      {0x08, "\x1b[0;90;40m"},    // dark grey
      {0xCF, "\x1b[0;97;41;5m"},  // blinking bright white on red
      {0x70, "\x1b[0;30;47m"},    // reverse
  };
  for (const Case& c : cases) EXPECT_EQ(AttributeToSgr(c.attr), c.sgr) << int(c.attr);
}

}  // namespace
}  // namespace zk
