#include <gtest/gtest.h>

#include <string>

#include "doorkit/door.h"

namespace zk {
namespace {

TEST(ProperCase, CapitalisesEachWordAndReplacesItsArgument) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"a", "A"},
      {"x.y", "X.Y"},
      {"o'neil", "O'Neil"},
      {"ann-marie smith", "Ann-Marie Smith"},
      {"JOHN O'BRIEN-SMITH", "John O'Brien-Smith"},
      {"mary ann", "Mary Ann"},
      {"mary-ann o'brien", "Mary-Ann O'Brien"},
      {"trailing ", "Trailing "},
      {"  two", "  Two"},
      {"9lives", "9lives"},
      // CP437 letters are left alone (only a..z and A..Z change case).
      {"\x8e\x84RNE", "\x8e\x84rne"},
  };
  for (Case& c : cases) {
    std::string text = c.in;
    EXPECT_EQ(ProperCase(text), c.out) << '"' << c.in << '"';
    EXPECT_EQ(text, c.out);
  }
}

TEST(NumText, HasNoBlanks) {
  EXPECT_EQ(NumText(5), "5");
  EXPECT_EQ(NumText(-12), "-12");
  EXPECT_EQ(NumText(0), "0");
  EXPECT_EQ(NumText(-32768), "-32768");
  EXPECT_EQ(NumText(180), "180");
}

}  // namespace
}  // namespace zk
