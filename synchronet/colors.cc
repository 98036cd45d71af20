#include "synchronet/colors.h"

#include <utility>
#include <vector>

namespace zk {
namespace {

constexpr char kEsc = '\x1b';
constexpr char kCtrlA = '\x01';
// Ctrl-A letters of the foreground colours and digits of the background
// colours, both in ANSI's order (30 + n, 40 + n).
constexpr char kForeground[] = "krgybmcw";
constexpr char kBackground[] = "01234567";

struct Colours {
  int fg = 7;
  int bg = 0;
  bool bright = false;
  bool blink = false;
  bool operator==(const Colours&) const = default;
};

// What the SGR parameters ask for, as ANSI.SYS keeps it: reverse video swaps
// the two colours when they are shown.
struct Sgr {
  Colours colours;
  bool reverse = false;

  Colours Shown() const {
    Colours shown = colours;
    if (reverse) std::swap(shown.fg, shown.bg);
    return shown;
  }

  void Apply(const std::vector<int>& params) {
    for (size_t i = 0; i < params.size(); ++i) {
      const int p = params[i];
      if ((p >= 30 && p <= 37) || (p >= 90 && p <= 97)) {
        colours.fg = p % 10;
        if (p >= 90) colours.bright = true;
        continue;
      }
      if ((p >= 40 && p <= 47) || (p >= 100 && p <= 107)) {
        colours.bg = p % 10;
        continue;
      }
      switch (p) {
        case 0:
          *this = Sgr();
          break;
        case 1:
          colours.bright = true;
          break;
        case 2:
        case 22:
          colours.bright = false;
          break;
        case 5:
        case 6:
          colours.blink = true;
          break;
        case 25:
          colours.blink = false;
          break;
        case 7:
          reverse = true;
          break;
        case 27:
          reverse = false;
          break;
        case 39:
          colours.fg = 7;
          break;
        case 49:
          colours.bg = 0;
          break;
        case 38:
        case 48:
          // 256 colours (5;n) and true colour (2;r;g;b) have no Ctrl-A code.
          if (i + 1 < params.size()) i += params[i + 1] == 5 ? 2 : params[i + 1] == 2 ? 4 : 1;
          break;
        default:
          break;  // underline, italics, concealed: no Ctrl-A code either
      }
    }
  }
};

// The Ctrl-A codes that take Synchronet from `from` (nullptr: not known
// yet) to `to`. Only ^An turns brightness or blinking off.
std::string Codes(const Colours* from, const Colours& to) {
  std::string codes;
  auto code = [&](char c) {
    codes += kCtrlA;
    codes += c;
  };
  Colours now;
  if (!from || (from->bright && !to.bright) || (from->blink && !to.blink)) {
    code('n');
  } else {
    now = *from;
  }
  if (to.bright && !now.bright) code('h');
  if (to.blink && !now.blink) code('i');
  if (to.fg != now.fg) code(kForeground[to.fg]);
  if (to.bg != now.bg) code(kBackground[to.bg]);
  return codes;
}

bool IsParameterByte(char c) {
  return c >= 0x30 && c <= 0x3f;
}
bool IsIntermediateByte(char c) {
  return c >= 0x20 && c <= 0x2f;
}
bool IsFinalByte(char c) {
  return c >= 0x40 && c <= 0x7e;
}

}  // namespace

std::string AnsiToCtrlA(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Sgr sgr;
  bool known = false;  // whether Synchronet's colour is known yet
  Colours shown;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != kEsc) {
      out += text[i++];
      continue;
    }
    ++i;
    if (i < text.size() && text[i] == '[') {
      // A control sequence: parameters, intermediates, one final byte. A
      // byte of none of these (a CR, say) ends it unfinished, and is kept.
      size_t params_from = ++i;
      while (i < text.size() && IsParameterByte(text[i])) ++i;
      size_t params_end = i;
      while (i < text.size() && IsIntermediateByte(text[i])) ++i;
      if (i >= text.size() || !IsFinalByte(text[i])) continue;
      const char final_byte = text[i++];
      const std::string_view params = text.substr(params_from, params_end - params_from);
      // Private sequences (ESC[?25h) and those with intermediates are no colours.
      const bool colour = final_byte == 'm' && params_end == i - 1 &&
                          (params.empty() || (params[0] >= '0' && params[0] <= ';'));
      if (!colour) continue;
      std::vector<int> numbers(1, 0);
      for (char c : params) {
        if (c == ';' || c == ':') {
          numbers.push_back(0);
        } else if (c >= '0' && c <= '9' && numbers.back() < 10000) {
          numbers.back() = numbers.back() * 10 + (c - '0');
        }
      }
      sgr.Apply(numbers);
      const Colours wanted = sgr.Shown();
      if (!known || !(wanted == shown)) {
        out += Codes(known ? &shown : nullptr, wanted);
        shown = wanted;
        known = true;
      }
      continue;
    }
    // Any other escape sequence: intermediates and a final byte.
    while (i < text.size() && IsIntermediateByte(text[i])) ++i;
    if (i < text.size() && text[i] >= 0x30 && text[i] <= 0x7e) ++i;
  }
  // As Synchronet's own notices end: the caller's next prompt starts normal.
  if (known && !(shown == Colours())) out += "\x01n";
  return out;
}

std::string CtrlAShownAsTyped(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == kCtrlA) {
      out += "^A";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace zk
