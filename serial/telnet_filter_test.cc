#include "serial/telnet_filter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace zk {
namespace {

using namespace std::string_literals;

std::string Feed(TelnetFilter& filter, std::string bytes) {
  size_t kept = filter.Filter(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
  return bytes.substr(0, kept);
}

std::string FilterAll(const std::string& bytes) {
  TelnetFilter filter;
  return Feed(filter, bytes);
}

TEST(TelnetFilter, TakesCommandsOutAndKeepsData) {
  const std::string iac = "\xff";
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text", "Hello, Jade", "Hello, Jade"},
      {"IAC IAC is one 255", "a" + iac + iac + "b",
       "a\xff"
       "b"},
      {"negotiations",
       iac + "\xfb\x01" + "x" + iac + "\xfd\x03" + iac + "\xfc\x18" + iac + "\xfe\x1f" + "y", "xy"},
      {"an option byte of 255 is no data", iac + "\xfb" + iac + "z", "z"},
      {"two-byte commands", iac + "\xf1" + iac + "\xf6" + iac + "\xf9" + "k", "k"},
      {"subnegotiation", "a" + iac + "\xfa\x18\x00VT100" + iac + "\xf0" + "b", "ab"},
      {"IAC IAC inside a subnegotiation", iac + "\xfa\x1f" + iac + iac + "\x50" + iac + "\xf0!",
       "!"},
      {"SE alone inside a subnegotiation ends nothing", iac + "\xfa\x18\xf0q" + iac + "\xf0w", "w"},
      {"CR NUL", "a\r\0b"s, "a\rb"},
      {"CR LF", "a\r\nb", "a\rb"},
      {"lone CR, lone LF, lone NUL", "a\rb\nc\0d"s, "a\rb\nc\0d"s},
      {"CR CR LF", "\r\r\n", "\r\r"},
      {"CR then a command then LF", "\r" + iac + "\xf1\n", "\r\n"},
      {"bytes 240..254 outside commands are data", "\xf0\xfa\xfb\xfe", "\xf0\xfa\xfb\xfe"},
      {"high CP437 text", "\xb0\xb1\xb2\xdb", "\xb0\xb1\xb2\xdb"},
  };
  for (const Case& c : cases) EXPECT_EQ(FilterAll(c.in), c.out) << c.what;
}

// Reads arrive cut anywhere: a sequence split over reads must come out the
// same as in one piece.
TEST(TelnetFilter, GivesTheSameWhereverTheInputIsCut) {
  std::string input =
      "ab\xff\xfb\x01"
      "c\r\0d\r\ne\xff\xff"
      "f\xff\xfa\x18\0xy\xff\xff\xff\xf0"
      "g\r\0h\xff\xf1i"s;
  std::string whole = FilterAll(input);
  EXPECT_EQ(whole, std::string("abc\rd\re\xff"
                               "fg\rhi"));
  for (size_t cut = 0; cut <= input.size(); ++cut) {
    TelnetFilter filter;
    std::string pieces = Feed(filter, input.substr(0, cut));
    pieces += Feed(filter, input.substr(cut));
    EXPECT_EQ(pieces, whole) << "cut at " << cut;
  }
  TelnetFilter bytewise;
  std::string one_by_one;
  for (char c : input) one_by_one += Feed(bytewise, std::string(1, c));
  EXPECT_EQ(one_by_one, whole);
}

// Whatever the door sends, escaped and mixed with the negotiations a client
// may send at any time, comes back byte for byte (CR aside, whose NUL or LF
// partner telnet takes away by design).
TEST(TelnetFilter, RoundTripsEscapedDataAmongNegotiations) {
  std::mt19937 random(1954);
  const std::string noise[] = {"\xff\xfb\x01", "\xff\xfd\x03", "\xff\xf1",
                               std::string("\xff\xfa\x1f\x00\x50\x00\x19\xff\xf0", 9),
                               std::string("\xff\xfa\x18\xff\xff\xff\xf0", 7)};
  for (int round = 0; round < 200; ++round) {
    std::string data;
    size_t length = random() % 300;
    for (size_t i = 0; i < length; ++i) {
      char c = static_cast<char>(random() % 256);
      data.push_back(c == '\r' ? 'r' : c);
    }
    std::string wire;
    for (char c : data) {
      if (random() % 8 == 0) wire += noise[random() % std::size(noise)];
      TelnetEscape(std::string_view(&c, 1), wire);
    }
    ASSERT_EQ(FilterAll(wire), data) << "round " << round;
  }
}

TEST(TelnetEscape, DoublesEvery255) {
  std::string out;
  TelnetEscape(
      "a\xff"
      "b\xff\xff",
      out);
  EXPECT_EQ(out,
            "a\xff\xff"
            "b\xff\xff\xff\xff");
  out.clear();
  TelnetEscape("", out);
  EXPECT_EQ(out, "");
  out = "kept ";
  TelnetEscape("\xff", out);
  EXPECT_EQ(out, "kept \xff\xff");
}

}  // namespace
}  // namespace zk
