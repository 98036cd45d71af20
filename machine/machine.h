// The machine services the door kit calls: keyboard, timer, video and the
// multitasker, by the names and with the results of the PC services they
// stand for. One object per run, built on a Platform.
#pragma once

#include <cstdint>
#include <string_view>

#include "machine/platform.h"

namespace zk {

// Multitasker kinds; on a POSIX system none of the DOS multitaskers is there.
enum MultitaskerKind : int16_t {
  kPlainDos = 0,
  kWindows = 1,
  kDesqview = 2,
  kDoubleDos = 3,
  kPcMos = 4,
  kOs2 = 5,
};

inline constexpr uint16_t kMonoSegment = 0xB000;
inline constexpr uint16_t kColourSegment = 0xB800;

class Machine {
 public:
  explicit Machine(Platform& platform) : platform_(platform) {}

  Platform& platform() { return platform_; }
  Screen& screen() { return platform_.screen(); }

  // Keyboard.
  int AltKeyUp() { return platform_.AltKeyUp(); }
  int ReadKey() { return platform_.ReadKey(); }
  void KeyAvailable(int& waiting) { waiting = platform_.KeyWaiting() ? -1 : 0; }

  // Timer.
  uint32_t TickCount() { return platform_.TickCount(); }
  void WaitTicks(int n);

  // Video.
  void SetVideoSegment(uint16_t segment) { video_segment_ = segment; }
  uint16_t video_segment() const { return video_segment_; }
  // The adapter code, detected once: 7 (VGA colour), or 1 (MDA) when the
  // sysop asked for a monochrome screen.
  int DetectAdapter();
  int adapter_detections() const { return adapter_detections_; }
  void VideoWrite(std::string_view text, int row, int col, uint8_t attr);
  void SetCursor(int row0, int col0) { screen().SetCursor(row0, col0); }
  void ScrollUp(int lines, uint8_t attr, int top, int left, int bottom, int right) {
    screen().ScrollUp(lines, attr, top, left, bottom, right);
  }
  void ScrollDown(int lines, uint8_t attr, int top, int left, int bottom, int right) {
    screen().ScrollDown(lines, attr, top, left, bottom, right);
  }

  // Multitasker: finds none of the DOS multitaskers (kind 0) and selects the
  // idle release, which on this system blocks until the local keyboard or the
  // watched line has input, or one tick has passed.
  int16_t DetectMultitasker();
  void ReleaseTimeSlice();
  // The caller's line, watched by ReleaseTimeSlice; -1 for none.
  void WatchLine(int fd) { line_fd_ = fd; }
  // The BBS (or the sysop's terminal) has hung up: SIGHUP has arrived.
  bool BbsHungUp() const;

 private:
  Platform& platform_;
  uint16_t video_segment_ = 0;
  int adapter_code_ = 0;
  int adapter_detections_ = 0;
  int16_t release_ = -1;  // the selected release: no valid selection yet
  int line_fd_ = -1;
};

// The byte 0..255 at the 1-based position, -1 outside the text.
int CharAt(std::string_view text, int position);

// The kit's one text-to-integer conversion: blanks, an optional minus and
// decimal digits, or &H and hexadecimal digits. 32 bits, wrapping.
int32_t ParseInt(std::string_view text);

}  // namespace zk
