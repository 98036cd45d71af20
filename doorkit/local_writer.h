// The local screen writer: interprets the byte stream the caller gets (plain
// text, ANSI, AVATAR) into cells of the local screen's text window. It knows
// cells and nothing else: no terminal, no file, no port.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "machine/screen.h"

namespace zk {

class LocalScreenWriter {
 public:
  explicit LocalScreenWriter(Screen& screen);

  // Attribute 7, interpreter idle, the colour map, window 1..80 x 1..23.
  void Reset();
  void SetWindow(int left, int top, int right, int bottom);
  // Interprets each byte, then puts the hardware cursor at the writer's cursor.
  void DoorLocalWrite(std::string_view text);

  uint8_t attribute() const { return attr_; }
  int cursor_row() const { return row_; }  // 1-based
  int cursor_col() const { return col_; }
  void set_avatar_switch(bool on);
  void set_mono(bool mono) { mono_ = mono; }
  void set_window_bottom(int16_t rows) { window_bottom_ = rows; }  // DoorSettings(6)

  // Window and interpreter invariants hold (for the fuzzer and tests).
  bool Consistent() const;

  // The interpreter's states, as the state table of the writer names them.
  enum class Mode : uint8_t;
  // What a byte does in a state; the table in the .cc maps (state, byte) to one.
  enum class Action : uint8_t;
  struct Table;

 private:
  // Longest AVATAR argument run: the repeat pattern's length byte, up to 255
  // pattern bytes and its count.
  static constexpr int kMaxArguments = 1 + 255 + 1;

  void Feed(const uint8_t* p, const uint8_t* end);
  const uint8_t* PrintRun(const uint8_t* p, const uint8_t* end);
  const uint8_t* ReadParameters(const uint8_t* p, const uint8_t* end);
  void Step(uint8_t c);
  bool Act(Action action, uint8_t c);  // true: handle c again, from Idle

  // Cursor and cells.
  Cell* RowStart(int row) { return &screen_.At(row, 1); }  // column c is [c - 1]
  void Print(uint8_t c);
  void PutAndAdvance(uint8_t c);
  void LineFeed();
  void ScrollWindowUp();
  void ClearWindow();
  void ClearToEndOfLine();
  void InsertShift();
  void DeleteCharacter();
  int ClampRow(int row) const { return row < top_ ? top_ : row > bottom_ ? bottom_ : row; }
  int ClampCol(int col) const { return col < left_ ? left_ : col > right_ ? right_ : col; }

  // ESC [ sequences.
  void StartSequence();
  void Store();
  void StoreParameter(int number) {
    if (stored_ < 10) params_[stored_++] = int16_t(number);  // more are read, not kept
  }
  int FirstCount() const { return params_[0] == 0 ? 1 : params_[0]; }
  void SelectGraphicRendition();

  // AVATAR commands.
  void StartArguments(uint8_t command, int count);
  void Collect(uint8_t c);
  void RunAvatar();
  void ScrollRectangle(bool up);
  void ClearArea();
  void FillArea();
  void WritePattern(int times);
  void WritePatternOnce(const uint8_t* pattern, int length);

  Screen& screen_;

  int left_ = 1, top_ = 1, right_ = kScreenCols, bottom_ = 23;
  int row_ = 1, col_ = 1;
  int saved_row_ = 1, saved_col_ = 1;
  uint8_t attr_ = 7;
  Mode mode_{};
  bool insert_ = false;

  // ESC [ parameters: 11 slots, at most 10 stored.
  std::array<int16_t, 11> params_{};
  int16_t number_ = 0;
  bool digit_seen_ = false;
  int stored_ = 0;

  // AVATAR argument collection and the repeat pattern.
  uint8_t pending_ = 0;  // the command the arguments are for
  int expected_ = 0;     // bytes the command takes
  int collected_ = 0;
  std::array<uint8_t, kMaxArguments> arguments_{};
  std::array<uint8_t, 255> pattern_{};
  int pattern_length_ = 0;
  bool writing_pattern_ = false;

  bool avatar_switch_ = false;
  bool mono_ = false;
  int16_t window_bottom_ = 23;
  const Table* table_ = nullptr;  // the state table for the current AvatarSwitch
};

}  // namespace zk
