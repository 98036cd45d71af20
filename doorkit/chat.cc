// The sysop's chat with the caller (Alt+C): both sides type into one shared
// line, wrapped at 80 columns, until the sysop presses ESC.
#include <string>

#include "doorkit/door.h"
#include "doorkit/keys.h"

namespace zk {
namespace {

enum class Typist { kNone, kSysop, kCaller };

constexpr size_t kLineWidth = 80;

}  // namespace

void Door::DoorChat() {
  tables_.N(16) = 1;
  DoorPrintLine(tables_.S(1));
  writer_.DoorLocalWrite(tables_.S(2));
  DoorPrintLine(tables_.S(3));
  DoorPurgeInput();

  std::string line;
  Typist typist = Typist::kNone;
  for (;;) {
    DoorSysopKeys();
    std::string caller_key;
    if (port_.DataWaiting() != 0) caller_key = std::string(1, char(port_.ReadByte()));
    std::string sysop_key;
    if (machine_.AltKeyUp() != 0) sysop_key = LocalKeyText(machine_.ReadKey());

    // The sysop wins a pass in which both typed; the caller's byte is dropped.
    std::string key;
    if (!sysop_key.empty()) {
      key = sysop_key;
      if (typist != Typist::kSysop) {
        DoorPrint(tables_.S(4));
        typist = Typist::kSysop;
      }
    } else if (!caller_key.empty()) {
      key = caller_key;
      if (typist != Typist::kCaller) {
        DoorPrint(tables_.S(5));
        typist = Typist::kCaller;
      }
    }

    if (key.size() == 2) continue;  // a local key without a character code
    const int code = key.empty() ? -1 : static_cast<unsigned char>(key[0]);
    if (code == 13) {
      line.clear();
      DoorBlankLines(1);
    } else if (code == 8 || code == 127) {
      // Most telnet clients send DEL for the caller's Backspace key.
      if (!line.empty()) {
        line.pop_back();
        DoorBackspaces(1);
      }
    } else if (code == 27) {
      if (typist == Typist::kSysop) break;  // the caller's ESC is not shown
    } else {
      line += key;
      if (line.size() < kLineWidth) {
        DoorPrint(key);  // even empty: the time check runs on every pass
      } else {
        const size_t blank = line.rfind(' ');
        if (blank != std::string::npos) {
          // Take the word being typed down to the next line.
          const int p = int(blank) + 1;
          DoorBackspaces(79 - p);
          DoorBlankLines(1);
          line.erase(0, p);
          DoorPrint(line);
        } else {
          line.clear();
          DoorPrint(key);
        }
      }
      // Waiting for the next key costs no processor, and a key still ends the
      // idle within a millisecond.
      if (key.empty() && tables_.N(20) == 1) IdleForInput(machine_, port_, true);
    }
  }

  DoorPrintLine(tables_.S(6));
  tables_.N(16) = 0;
  tables_.N(15) = 1;
  ++attended_;
}

}  // namespace zk
