// The status area below the text window: the title row and the status row
// with the caller, the connection and the minutes left. Local screen only.
#include <algorithm>
#include <string>

#include "doorkit/door.h"

namespace zk {
namespace {

constexpr int kStatusRow = 25;
constexpr int kTimeColumn = 72;

}  // namespace

void Door::DoorUpdateStatus(int mode) {
  if (mode == 1) {
    if (tables_.N(17) == 0) return;
    const uint8_t attr = uint8_t(tables_.N(8));
    const std::string blanks(kScreenCols, ' ');
    for (int row = window_bottom_ + 1; row <= kStatusRow; ++row) {
      if (row >= 1) machine_.VideoWrite(blanks, row, 1, attr);
    }
    machine_.VideoWrite(tables_.S(30), kStatusRow, 2, attr);
    machine_.VideoWrite(local_mode_ ? tables_.S(36) : tables_.S(32), kStatusRow, tables_.N(18),
                        attr);
    if (window_bottom_ < 24) machine_.VideoWrite(tables_.S(24), window_bottom_ + 1, 1, attr);
    CheckTime();
  } else if (mode == 0) {
    CheckTime();
  }
}

void Door::CheckTime() {
  const int32_t left = TimeLeft();
  if (tables_.N(17) != 0) DrawTimeField(left);
  if (left <= 0) DoorTimeExpired();
  const int16_t threshold = tables_.N(13);
  if (threshold > left && !low_time_warned_ && threshold > 0) {
    low_time_warned_ = true;
    DoorBell();
    DoorPrintRaw("\r\n" + tables_.S(29) + "\r\n");
  }
}

void Door::DrawTimeField(int32_t time_left) {
  std::string field;
  if (tables_.N(9) == 1) {
    const int32_t minutes = time_left / 60 + 1;
    field = (minutes >= 0 ? " " : "") + NumText(minutes) + tables_.S(37);
  } else {
    field = tables_.S(25);
  }
  // Only columns 72..80: a three-digit count loses the closing blank.
  field.resize(std::min<size_t>(field.size(), kScreenCols - kTimeColumn + 1));
  machine_.VideoWrite(field, kStatusRow, kTimeColumn, uint8_t(tables_.N(8)));
}

void Door::DoorStatusMessage(std::string_view text) {
  const uint8_t attr = uint8_t(tables_.N(8));
  machine_.VideoWrite(std::string(kScreenCols, ' '), kStatusRow, 1, attr);
  // 79 characters or more would start at column 0 or before: column 1 then,
  // and nothing beyond the row's end.
  const int length = int(std::min<size_t>(text.size(), kScreenCols));
  const int column = std::max(1, (kScreenCols - length) / 2);
  machine_.VideoWrite(text.substr(0, length), kStatusRow, column, attr);
}

}  // namespace zk
