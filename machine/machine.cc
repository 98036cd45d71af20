#include "machine/machine.h"

#include <cstdlib>

#include "machine/signals.h"

namespace zk {

void Machine::WaitTicks(int n) {
  if (n == 0) return;
  platform_.Flush();
  platform_.WaitTicks(n);
}

int Machine::DetectAdapter() {
  if (adapter_code_ == 0) {
    ++adapter_detections_;
    adapter_code_ = platform_.MonoRequested() ? 1 : 7;
  }
  return adapter_code_;
}

void Machine::VideoWrite(std::string_view text, int row, int col, uint8_t attr) {
  // The segment chooses only mono or colour behaviour; there is one screen.
  if (video_segment_ == 0) video_segment_ = platform_.MonoRequested() ? kMonoSegment : kColourSegment;
  screen().VideoWrite(text, row, col, attr);
}

bool Machine::BbsHungUp() const {
  return HangupSignalled();
}

int16_t Machine::DetectMultitasker() {
  release_ = kPlainDos;
  return kPlainDos;
}

void Machine::ReleaseTimeSlice() {
  if (release_ < 0) return;
  platform_.Flush();
  platform_.Idle(line_fd_);
}

int CharAt(std::string_view text, int position) {
  if (position <= 0 || unsigned(position) > text.size()) return -1;
  return static_cast<unsigned char>(text[position - 1]);
}

int32_t ParseInt(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  if (i == text.size()) return 0;
  uint32_t value = 0;
  if (text[i] == '&') {
    // "&" and the letter after it, then hexadecimal digits to the end.
    uint32_t place = 1;
    for (size_t k = text.size(); k > i + 2; --k) {
      int code = static_cast<unsigned char>(text[k - 1]);
      int digit = code <= '9' ? code - 48 : ((code - 48) & 31) - 7;
      value += uint32_t(digit) * place;
      place *= 16;
    }
    return int32_t(value);
  }
  bool negative = false;
  if (text[i] == '-') {
    negative = true;
    ++i;
  }
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
  return int32_t(negative ? 0u - value : value);
}

}  // namespace zk
