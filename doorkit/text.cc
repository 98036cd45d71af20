#include <string>

#include "doorkit/door.h"

namespace zk {

std::string NumText(int value) {
  return std::to_string(value);
}

std::string ProperCase(std::string& text) {
  if (text.empty()) return text;
  // Only ASCII letters change case: bytes above 127 are CP437 glyphs, not letters.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; };
  for (char& c : text) c = lower(c);
  text[0] = upper(text[0]);
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    char c = text[i];
    if (c == '\'' || c == ' ' || c == '-' || c == '.') text[i + 1] = upper(text[i + 1]);
  }
  return text;
}

}  // namespace zk
