// The line editor: a prompt, a field of the allowed length in its own colours,
// and Enter, ESC and backspace (8, or DEL from a telnet client) as the only
// editing keys.
#include <string>

#include "doorkit/door.h"

namespace zk {

void Door::DoorInputLine(std::string_view prompt, std::string& result, int foreground,
                         int background, int maximum, bool* cut) {
  const int old_foreground = writer_.attribute() % 16;
  const int old_background = writer_.attribute() / 16;
  DoorPrint(prompt);
  result.clear();
  bool dropped = false;
  if (cut) *cut = false;
  const bool upper_case = maximum < 0;
  if (upper_case) maximum = -maximum;
  DoorSetColor(foreground, background);
  // Paint the empty field and go back to its start. With no room at all
  // there is nothing to paint, and "ESC [ 0 D" would still move one left.
  if (maximum > 0) DoorPrint(std::string(maximum, ' ') + "\x1b[" + NumText(maximum) + "D");

  for (;;) {
    DoorWaitKey();
    char c = DoorGetKey()[0];
    if (upper_case && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    switch (c) {
      case 0:  // first half of a local cursor or function key
        break;
      case 13:
        DoorSetColor(old_foreground, old_background);
        DoorBlankLines(1);
        if (cut) *cut = dropped;
        return;
      case 27:
        DoorBackspaces(int(result.size()));
        result.clear();
        dropped = false;
        break;
      case 8:
      case 127:  // the Backspace of most telnet clients
        if (!result.empty()) {
          result.pop_back();
          DoorBackspaces(1);
        }
        if (result.empty()) dropped = false;
        break;
      default:
        if (int(result.size()) < maximum) {
          DoorPrint(std::string(1, c));
          result += c;
        } else {
          dropped = true;
        }
        break;
    }
  }
}

}  // namespace zk
