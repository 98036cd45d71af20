#include "machine/keys.h"

#include <gtest/gtest.h>

#include <vector>

namespace zk {
namespace {

std::vector<KeyPress> Decode(std::string_view bytes, int64_t now = 0) {
  KeyDecoder decoder;
  std::deque<KeyPress> out;
  decoder.Feed(bytes, now, out);
  decoder.Expire(now + 1000, out);
  return {out.begin(), out.end()};
}

std::vector<int> Codes(std::string_view bytes) {
  std::vector<int> codes;
  for (const KeyPress& k : Decode(bytes)) codes.push_back(k.code);
  return codes;
}

TEST(KeyDecoder, TerminalSequencesGiveBiosScanCodes) {
  struct Case {
    const char* name;
    std::string_view bytes;
    int code;
  } cases[] = {
      {"xterm F1", "\x1bOP", -59},
      {"xterm F4", "\x1bOS", -62},
      {"vt220 F1", "\x1b[11~", -59},
      {"vt220 F4", "\x1b[14~", -62},
      {"F5", "\x1b[15~", -63},
      {"F6", "\x1b[17~", -64},
      {"F10", "\x1b[21~", -68},
      {"F11", "\x1b[23~", -133},
      {"F12", "\x1b[24~", -134},
      {"linux F1", "\x1b[[A", -59},
      {"linux F5", "\x1b[[E", -63},
      {"shift F1 (xterm)", "\x1b[1;2P", -59},
      {"old xterm ctrl F1", "\x1bO5P", -59},
      {"up", "\x1b[A", -72},
      {"up (SS3)", "\x1bOA", -72},
      {"down", "\x1b[B", -80},
      {"right", "\x1b[C", -77},
      {"left (SS3)", "\x1bOD", -75},
      {"ctrl left", "\x1b[1;5D", -75},
      {"home", "\x1b[H", -71},
      {"home (SS3)", "\x1bOH", -71},
      {"home (vt220)", "\x1b[1~", -71},
      {"home (rxvt)", "\x1b[7~", -71},
      {"end", "\x1b[F", -79},
      {"end (vt220)", "\x1b[4~", -79},
      {"end (rxvt)", "\x1b[8~", -79},
      {"insert", "\x1b[2~", -82},
      {"delete", "\x1b[3~", -83},
      {"shift delete", "\x1b[3;2~", -83},
      {"page up", "\x1b[5~", -73},
      {"page down", "\x1b[6~", -81},
      {"keypad enter", "\x1bOM", 13},
      {"back tab", "\x1b[Z", -15},
      {"backspace DEL", "\x7f", 8},
      {"backspace BS", "\b", 8},
      {"enter CR", "\r", 13},
      {"enter LF", "\n", 13},
      {"tab", "\t", 9},
      {"ctrl A", "\x01", 1},
      {"alt x", "\x1bx", -45},
      {"alt X", "\x1bX", -45},
      {"alt q", "\x1bq", -16},
      {"alt p", "\x1bp", -25},
      {"alt a",
       "\x1b"
       "a",
       -30},
      {"alt l", "\x1bl", -38},
      {"alt z", "\x1bz", -44},
      {"alt m", "\x1bm", -50},
      {"alt r", "\x1br", -19},
      {"alt h", "\x1bh", -35},
      {"alt j", "\x1bj", -36},
      {"alt c",
       "\x1b"
       "c",
       -46},
      {"alt 1",
       "\x1b"
       "1",
       -120},
      {"alt 0",
       "\x1b"
       "0",
       -129},
      {"alt -", "\x1b-", -130},
      {"alt =", "\x1b=", -131},
      {"alt O", "\x1bO", -24},
      {"meta x", "\xf8", -45},
      {"meta -", "\xad", -130},
      {"meta =", "\xbd", -131},
      {"meta a (a UTF-8 lead alone)", "\xe1", -30},
      {"e acute", "\xc3\xa9", 130},
      {"box drawing", "\xe2\x95\x94", 201},
      {"no-break space", "\xc2\xa0", 255},
      {"pound", "\xc2\xa3", 156},
  };
  for (const Case& c : cases) {
    std::vector<KeyPress> keys = Decode(c.bytes);
    ASSERT_EQ(keys.size(), 1u) << c.name;
    EXPECT_EQ(keys[0].code, c.code) << c.name;
    std::string_view name = c.name;
    EXPECT_EQ(keys[0].alt, name.starts_with("alt ") || name.starts_with("meta ")) << c.name;
  }
}

TEST(KeyDecoder, WhatIsNoKeyIsDropped) {
  struct Case {
    const char* name;
    std::string_view bytes;
  } cases[] = {
      {"NUL", std::string_view("\0", 1)},
      {"mouse report", "\x1b[<0;10;5M"},
      {"cursor position reply", "\x1b[?12;40R"},
      {"unknown tilde key", "\x1b[99~"},
      {"unknown CSI final", "\x1b[5x"},
      {"broken UTF-8", "\xe2\x95"},
      {"surrogate", "\xed\xa0\x80"},
  };
  for (const Case& c : cases) {
    KeyDecoder decoder;
    std::deque<KeyPress> out;
    decoder.Feed(c.bytes, 0, out);
    decoder.Expire(1000, out);
    EXPECT_TRUE(out.empty()) << c.name;
    EXPECT_EQ(decoder.TakeRefused(), 0) << c.name << ": terminal noise, not a typed character";
  }
}

// A typed character whose PC byte is a control code would be a control key
// (the note is Enter, the left arrow Escape): it is refused, as one without
// a PC glyph is, and the characters around it still arrive.
TEST(KeyDecoder, CharactersThatWouldBeControlKeysAreRefused) {
  struct Case {
    const char* name;
    std::string_view glyph;
  } cases[] = {
      {"smiley (1)", "\u263a"},
      {"heart (3)", "\u2665"},
      {"bullet (7)", "\u2022"},
      {"inverse bullet (8)", "\u25d8"},
      {"note (13)", "\u266a"},
      {"pilcrow (20)", "\u00b6"},
      {"section sign (21)", "\u00a7"},
      {"up arrow (24)", "\u2191"},
      {"down arrow (25)", "\u2193"},
      {"right arrow (26)", "\u2192"},
      {"left arrow (27)", "\u2190"},
      {"house (127)", "\u2302"},
      {"euro sign (no PC glyph)", "\u20ac"},
      {"emoji (no PC glyph)", "\U0001f600"},
  };
  for (const Case& c : cases) {
    KeyDecoder decoder;
    std::deque<KeyPress> out;
    decoder.Feed("a" + std::string(c.glyph) + "b", 0, out);
    decoder.Expire(1000, out);
    EXPECT_EQ(out, (std::deque<KeyPress>{{'a', false}, {'b', false}})) << c.name;
    EXPECT_EQ(decoder.TakeRefused(), 1) << c.name;
    EXPECT_EQ(decoder.TakeRefused(), 0) << c.name << ": counted once";
  }
  // Glyphs of 128..255 are keys.
  KeyDecoder decoder;
  std::deque<KeyPress> out;
  decoder.Feed("\u00e9\u2591\u00a0", 0, out);
  EXPECT_EQ(out, (std::deque<KeyPress>{{130, false}, {176, false}, {255, false}}));
  EXPECT_EQ(decoder.TakeRefused(), 0);
}

TEST(KeyDecoder, SequencesSplitAcrossReadsStillDecode) {
  std::string_view whole = "\x1b[21~\x1bOP\xc3\xa9\x1bx\x1b[[B";
  std::vector<int> expected = {-68, -59, 130, -45, -60};
  // Every split point, with the second half arriving well inside the delay.
  for (size_t split = 0; split <= whole.size(); ++split) {
    KeyDecoder decoder(25);
    std::deque<KeyPress> out;
    decoder.Feed(whole.substr(0, split), 100, out);
    decoder.Expire(110, out);
    decoder.Feed(whole.substr(split), 120, out);
    decoder.Expire(1000, out);
    std::vector<int> codes;
    for (const KeyPress& k : out) codes.push_back(k.code);
    EXPECT_EQ(codes, expected) << "split at " << split;
  }
  // Byte by byte.
  KeyDecoder decoder(25);
  std::deque<KeyPress> out;
  for (char c : whole) decoder.Feed(std::string_view(&c, 1), 100, out);
  EXPECT_EQ(out.size(), expected.size());
}

TEST(KeyDecoder, ALoneEscapeWaitsForItsDelay) {
  KeyDecoder decoder(25);
  std::deque<KeyPress> out;
  decoder.Feed("\x1b", 1000, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(decoder.Deadline(), 1025);
  decoder.Expire(1024, out);
  EXPECT_TRUE(out.empty());
  decoder.Expire(1025, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], (KeyPress{27, false}));
  EXPECT_EQ(decoder.Deadline(), -1);

  // An "x" after the delay is an x of its own, not Alt+X.
  out.clear();
  decoder.Feed("\x1b", 2000, out);
  decoder.Feed("x", 2100, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].code, 27);
  EXPECT_EQ(out[1], (KeyPress{'x', false}));
}

TEST(KeyDecoder, EscapeBeforeOtherKeys) {
  EXPECT_EQ(Codes("\x1b\x1b"), (std::vector<int>{27, 27}));
  EXPECT_EQ(Codes("\x1b\x1b[A"), (std::vector<int>{27, -72}));
  EXPECT_EQ(Codes("\x1b\r"), (std::vector<int>{27, 13}));
  EXPECT_EQ(Codes("\x1b;"), (std::vector<int>{27, ';'}));  // no Alt code for ";"
  EXPECT_EQ(Codes("\x1b["), (std::vector<int>{27, '['}));
  EXPECT_EQ(Codes("\x1b[1\x1b[B"), (std::vector<int>{-80}));  // a broken CSI is dropped
  EXPECT_EQ(Codes("\x1b\xc3\xa9"), (std::vector<int>{27, 130}));
}

TEST(KeyDecoder, EnterIsOneKeyForCrLfAndEighthBitBytesAreAlt) {
  EXPECT_EQ(Codes("\r\n"), (std::vector<int>{13}));
  EXPECT_EQ(Codes("\r\r"), (std::vector<int>{13, 13}));
  EXPECT_EQ(Codes("\n\n"), (std::vector<int>{13, 13}));
  EXPECT_EQ(Codes("a\rb\r\nc"), (std::vector<int>{'a', 13, 'b', 13, 'c'}));
  // A UTF-8 lead byte followed by no continuation was Alt with a letter.
  EXPECT_EQ(Codes("\xe1z"), (std::vector<int>{-30, 'z'}));
  EXPECT_EQ(Codes("\xe1\xe1"), (std::vector<int>{-30, -30}));
  EXPECT_EQ(Codes("\xbb"), (std::vector<int>{';'}));  // Alt+; has no code: the ;
}

TEST(KeyDecoder, AltCodesFollowTheBiosTable) {
  const char* rows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm", "1234567890"};
  int first[] = {16, 30, 44, 120};
  for (int r = 0; r < 4; ++r) {
    for (int i = 0; rows[r][i]; ++i)
      EXPECT_EQ(AltKeyCode(rows[r][i]), -(first[r] + i)) << rows[r][i];
  }
  EXPECT_EQ(AltKeyCode('-'), -130);
  EXPECT_EQ(AltKeyCode('='), -131);
  EXPECT_EQ(AltKeyCode(';'), 0);
  EXPECT_EQ(AltKeyCode(' '), 0);
}

}  // namespace
}  // namespace zk
