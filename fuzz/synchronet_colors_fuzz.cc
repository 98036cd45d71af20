// Arbitrary template bytes through the conversion to Synchronet's Ctrl-A
// codes: no escape byte may reach a plain terminal, every byte outside an
// escape sequence is kept in order, and the text grows by a bounded amount.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "synchronet/colors.h"

namespace {

void Expect(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "AnsiToCtrlA: %s\n", what);
  std::abort();
}

// The input's bytes that are in no escape sequence and are no Ctrl-A code.
std::string Kept(std::string_view text, bool converted) {
  std::string kept;
  for (size_t i = 0; i < text.size(); ++i) {
    if (converted && text[i] == '\x01') {
      ++i;  // a code the conversion wrote, or one that was there
      continue;
    }
    if (text[i] != '\x1b') {
      kept += text[i];
      continue;
    }
    // Skip the sequence as the conversion does.
    if (++i < text.size() && text[i] == '[') {
      ++i;
      while (i < text.size() && text[i] >= 0x30 && text[i] <= 0x3f) ++i;
      while (i < text.size() && text[i] >= 0x20 && text[i] <= 0x2f) ++i;
      if (i < text.size() && text[i] >= 0x40 && text[i] <= 0x7e) continue;
      --i;  // an unfinished sequence keeps the byte that ended it
      continue;
    }
    while (i < text.size() && text[i] >= 0x20 && text[i] <= 0x2f) ++i;
    if (!(i < text.size() && text[i] >= 0x30 && text[i] <= 0x7e)) --i;
  }
  return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string out = zk::AnsiToCtrlA(input);
  Expect(out.find('\x1b') == std::string::npos, "an escape byte is left");
  Expect(out.size() <= 4 * input.size() + 2, "the text grew without bound");
  // Ctrl-A codes already in the input pass with their next byte, so compare
  // only where the input has none.
  if (input.find('\x01') == std::string_view::npos) {
    Expect(Kept(out, true) == Kept(input, false), "a byte outside the sequences changed");
  }
  return 0;
}
