#include "doorkit/local_writer.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace zk {

using Mode = LocalScreenWriter::Mode;
using Action = LocalScreenWriter::Action;

// One mode per state of the interpreter: what could be kept as an escape
// state with music and AVATAR sub-states is folded into a single value.
enum class LocalScreenWriter::Mode : uint8_t {
  kIdle,
  kEscape,
  kSequence,
  kMusicLeadIn,
  kMusicText,
  kAvatarCommand,
  kAvatarArguments,
};
constexpr int kModes = 7;

enum class LocalScreenWriter::Action : uint8_t {
  kNone,      // only the state changes (ESC, a dropped or discarded byte)
  kRehandle,  // back to Idle, and the byte is handled there as ordinary
  // Idle.
  kPrint,
  kFormFeed,
  kCarriageReturn,
  kLineFeed,
  kBackspace,
  kTab,
  kAvatarStart,
  kRepeatCharacter,
  // ESC [ sequences.
  kSequenceStart,
  kDigit,
  kStore,
  kCursorPosition,
  kCursorUp,
  kCursorDown,
  kCursorRight,
  kCursorLeft,
  kSavePosition,
  kRestorePosition,
  kClearWindow,
  kClearToEnd,
  kSelectRendition,
  // AVATAR commands (the byte after 22) and their arguments.
  kAvatarArguments,
  kAvatarPattern,
  kAvatarBlink,
  kAvatarUp,
  kAvatarDown,
  kAvatarLeft,
  kAvatarRight,
  kAvatarClearToEnd,
  kAvatarInsert,
  kAvatarDelete,
  kCollect,
};

namespace {

enum Needs : uint8_t { kAlways, kWithSwitch };

// One line of the state table: in `mode`, a byte in first..last runs
// `action` and the interpreter goes to `next`. The first matching line of a
// mode wins; lines marked kWithSwitch count only while AvatarSwitch is set.
struct Rule {
  Mode mode;
  uint8_t first, last;
  Action action;
  Mode next;
  Needs needs = kAlways;
};

using M = Mode;
using A = Action;

constexpr Rule kRules[] = {
    // Ordinary characters.
    {M::kIdle, 22, 22, A::kAvatarStart, M::kAvatarCommand, kWithSwitch},
    {M::kIdle, 22, 22, A::kNone, M::kIdle},  // dropped without AvatarSwitch
    {M::kIdle, 25, 25, A::kRepeatCharacter, M::kAvatarArguments, kWithSwitch},
    {M::kIdle, 25, 25, A::kNone, M::kIdle},
    {M::kIdle, 12, 12, A::kFormFeed, M::kIdle},
    {M::kIdle, 27, 27, A::kNone, M::kEscape},
    {M::kIdle, 13, 13, A::kCarriageReturn, M::kIdle},
    {M::kIdle, 10, 10, A::kLineFeed, M::kIdle},
    {M::kIdle, 8, 8, A::kBackspace, M::kIdle},
    {M::kIdle, 9, 9, A::kTab, M::kIdle},
    {M::kIdle, 0, 255, A::kPrint, M::kIdle},

    // After ESC.
    {M::kEscape, '[', '[', A::kSequenceStart, M::kSequence},
    {M::kEscape, 0, 255, A::kRehandle, M::kIdle},

    // ESC [ sequences.
    {M::kSequence, 'M', 'M', A::kNone, M::kMusicLeadIn},
    {M::kSequence, '0', '9', A::kDigit, M::kSequence},  // past 199: re-handle
    {M::kSequence, ';', ';', A::kStore, M::kSequence},
    {M::kSequence, 'H', 'H', A::kCursorPosition, M::kIdle},
    {M::kSequence, 'f', 'f', A::kCursorPosition, M::kIdle},
    {M::kSequence, 'A', 'A', A::kCursorUp, M::kIdle},
    {M::kSequence, 'B', 'B', A::kCursorDown, M::kIdle},
    {M::kSequence, 'C', 'C', A::kCursorRight, M::kIdle},
    {M::kSequence, 'D', 'D', A::kCursorLeft, M::kIdle},
    {M::kSequence, 's', 's', A::kSavePosition, M::kIdle},
    {M::kSequence, 'u', 'u', A::kRestorePosition, M::kIdle},
    {M::kSequence, 'J', 'J', A::kClearWindow, M::kIdle},
    {M::kSequence, 'K', 'K', A::kClearToEnd, M::kIdle},
    {M::kSequence, 'm', 'm', A::kSelectRendition, M::kIdle},
    {M::kSequence, 'n', 'n', A::kNone, M::kIdle},
    {M::kSequence, 0, 255, A::kRehandle, M::kIdle},

    // Music: ESC [ M, then F and text up to 14.
    {M::kMusicLeadIn, 'F', 'F', A::kNone, M::kMusicText},
    {M::kMusicLeadIn, 0, 255, A::kRehandle, M::kIdle},

    {M::kMusicText, 14, 14, A::kNone, M::kIdle},
    {M::kMusicText, 27, 27, A::kRehandle, M::kIdle},
    {M::kMusicText, 0, 255, A::kNone, M::kMusicText},

    // The command byte after 22.
    {M::kAvatarCommand, 1, 1, A::kAvatarArguments, M::kAvatarArguments},  // attribute
    {M::kAvatarCommand, 2, 2, A::kAvatarBlink, M::kIdle},
    {M::kAvatarCommand, 3, 3, A::kAvatarUp, M::kIdle},
    {M::kAvatarCommand, 4, 4, A::kAvatarDown, M::kIdle},
    {M::kAvatarCommand, 5, 5, A::kAvatarLeft, M::kIdle},
    {M::kAvatarCommand, 6, 6, A::kAvatarRight, M::kIdle},
    {M::kAvatarCommand, 7, 7, A::kAvatarClearToEnd, M::kIdle},
    {M::kAvatarCommand, 8, 8, A::kAvatarArguments, M::kAvatarArguments},  // row, column
    {M::kAvatarCommand, 9, 9, A::kAvatarInsert, M::kIdle},
    {M::kAvatarCommand, 10, 13, A::kAvatarArguments, M::kAvatarArguments},  // areas
    {M::kAvatarCommand, 14, 14, A::kAvatarDelete, M::kIdle},
    {M::kAvatarCommand, 25, 25, A::kAvatarPattern, M::kAvatarArguments},
    {M::kAvatarCommand, 0, 255, A::kRehandle, M::kIdle},

    // Argument bytes, whatever their value.
    {M::kAvatarArguments, 0, 255, A::kCollect, M::kAvatarArguments},  // Idle when complete
};

// Argument bytes of the AVATAR commands that take a fixed number: 1 attribute;
// 8 row, column; 10 and 11 lines, top, left, bottom, right; 12 attribute,
// lines, columns; 13 attribute, character, lines, columns.
constexpr int ArgumentCount(uint8_t command) {
  constexpr int kCounts[14] = {0, 1, 0, 0, 0, 0, 0, 0, 2, 0, 5, 5, 3, 4};
  return command < 14 ? kCounts[command] : 0;
}

// Pending commands: 25 in Idle (character, count) and 22, 25 (length,
// pattern, count).
constexpr uint8_t kRepeatCharacterCommand = 0;
constexpr uint8_t kRepeatPatternCommand = 25;

constexpr uint8_t kColourMap[8] = {0, 4, 2, 6, 1, 5, 3, 7};  // ANSI colour -> PC colour

}  // namespace

// The state table compiled to one entry per (mode, byte).
struct LocalScreenWriter::Table {
  struct Entry {
    Action action;
    Mode next;
  };
  std::array<std::array<Entry, 256>, kModes> entries;
};

namespace {

constexpr LocalScreenWriter::Table BuildTable(bool avatar_switch) {
  LocalScreenWriter::Table table{};
  for (int mode = 0; mode < kModes; ++mode) {
    for (int c = 0; c < 256; ++c) {
      for (const Rule& rule : kRules) {
        if (int(rule.mode) != mode || c < rule.first || c > rule.last) continue;
        if (rule.needs == kWithSwitch && !avatar_switch) continue;
        table.entries[mode][c] = {rule.action, rule.next};
        break;
      }
    }
  }
  return table;
}

constexpr LocalScreenWriter::Table kTables[2] = {BuildTable(false), BuildTable(true)};

}  // namespace

LocalScreenWriter::LocalScreenWriter(Screen& screen) : screen_(screen), table_(&kTables[0]) {
  Reset();
}

void LocalScreenWriter::Reset() {
  attr_ = 7;
  mode_ = Mode::kIdle;
  insert_ = false;
  params_.fill(1);
  number_ = 0;
  digit_seen_ = false;
  stored_ = 0;
  pending_ = 0;
  expected_ = 0;
  collected_ = 0;
  pattern_length_ = 0;
  SetWindow(1, 1, kScreenCols, 23);
}

void LocalScreenWriter::SetWindow(int left, int top, int right, int bottom) {
  // A window that does not lie on the screen becomes the whole screen; left
  // and top below 1 count as not on it, so no cell outside can be reached.
  if (left < 1 || top < 1 || left > right || top > bottom || right > kScreenCols ||
      bottom > kScreenRows) {
    left = 1, top = 1, right = kScreenCols, bottom = kScreenRows;
  }
  left_ = left, top_ = top, right_ = right, bottom_ = bottom;
  col_ = saved_col_ = left;
  row_ = saved_row_ = top;
}

void LocalScreenWriter::set_avatar_switch(bool on) {
  avatar_switch_ = on;
  table_ = &kTables[on ? 1 : 0];
}

void LocalScreenWriter::DoorLocalWrite(std::string_view text) {
  auto* p = reinterpret_cast<const uint8_t*>(text.data());
  Feed(p, p + text.size());
  screen_.SetCursor(row_ - 1, col_ - 1);
}

// The table decides every byte; runs of printable characters and the
// parameters of an ESC [ sequence take a shorter road to the same handlers.
void LocalScreenWriter::Feed(const uint8_t* p, const uint8_t* end) {
  const auto& escape = table_->entries[int(Mode::kEscape)];
  while (p < end) {
    if (mode_ == Mode::kIdle && !insert_) {
      p = PrintRun(p, end);
    } else if (mode_ == Mode::kEscape && escape[*p].action == Action::kSequenceStart) {
      mode_ = escape[*p++].next;
      StartSequence();
      p = ReadParameters(p, end);
    } else if (mode_ == Mode::kSequence) {
      p = ReadParameters(p, end);
    }
    if (p < end) Step(*p++);
  }
}

// Printable characters from p into the cells, wrapping at the right edge;
// returns where the run ends.
const uint8_t* LocalScreenWriter::PrintRun(const uint8_t* p, const uint8_t* end) {
  const auto& idle = table_->entries[int(Mode::kIdle)];
  const uint8_t attr = attr_;
  for (;;) {
    Cell* out = RowStart(row_) + col_ - 1;
    const uint8_t* stop = p + std::min<std::ptrdiff_t>(right_ - col_ + 1, end - p);
    const uint8_t* q = p;
    while (q < stop && idle[*q].action == Action::kPrint) *out++ = Cell{*q++, attr};
    col_ += int(q - p);
    p = q;
    if (col_ <= right_) return p;
    col_ = left_;
    LineFeed();
  }
}

// Digits and separators of an ESC [ sequence; returns at the first other byte
// (or a digit past the 199 rule), which goes through the table.
const uint8_t* LocalScreenWriter::ReadParameters(const uint8_t* p, const uint8_t* end) {
  const auto& sequence = table_->entries[int(Mode::kSequence)];
  int number = number_;
  bool digit_seen = digit_seen_;
  for (; p < end; ++p) {
    Action action = sequence[*p].action;
    if (action == Action::kDigit && number < 199) {
      number = number * 10 + (*p - '0');
      digit_seen = true;
    } else if (action == Action::kStore) {
      if (digit_seen) StoreParameter(number);
      number = 0;
      digit_seen = false;
    } else {
      break;
    }
  }
  number_ = int16_t(number);
  digit_seen_ = digit_seen;
  return p;
}

void LocalScreenWriter::Step(uint8_t c) {
  auto entry = table_->entries[int(mode_)][c];
  mode_ = entry.next;
  if (Act(entry.action, c)) {
    entry = table_->entries[int(Mode::kIdle)][c];
    mode_ = entry.next;
    Act(entry.action, c);  // Idle never hands a byte back
  }
}

bool LocalScreenWriter::Act(Action action, uint8_t c) {
  switch (action) {
    case A::kNone:
      break;
    case A::kRehandle:
      return true;

    case A::kPrint:
      Print(c);
      break;
    case A::kFormFeed:
      attr_ = 3;
      ClearWindow();
      break;
    case A::kCarriageReturn:
      col_ = left_;
      break;
    case A::kLineFeed:
      LineFeed();
      break;
    case A::kBackspace:
      if (col_ > left_) RowStart(row_)[--col_ - 1] = Cell{' ', attr_};
      break;
    case A::kTab:
      col_ = std::min(col_ / 8 * 8 + 8, right_);
      break;
    case A::kAvatarStart:
      collected_ = 0;
      break;
    case A::kRepeatCharacter:
      StartArguments(kRepeatCharacterCommand, 2);
      break;

    case A::kSequenceStart:
      StartSequence();
      break;
    case A::kDigit:
      if (number_ >= 199) {
        mode_ = Mode::kIdle;
        return true;
      }
      number_ = int16_t(number_ * 10 + (c - '0'));
      digit_seen_ = true;
      break;
    case A::kStore:
      Store();
      break;
    case A::kCursorPosition: {
      Store();
      int row = params_[0] == 0 ? 1 : params_[0];
      int col = params_[1] == 0 ? 1 : params_[1];
      row_ = std::min(row + top_ - 1, bottom_);
      col_ = std::min(col + left_ - 1, right_);
      break;
    }
    case A::kCursorUp:
      Store();
      row_ = std::max(row_ - FirstCount(), top_);
      break;
    case A::kCursorDown:
      Store();
      row_ = std::min(row_ + FirstCount(), bottom_);
      break;
    case A::kCursorRight:
      Store();
      col_ = std::min(col_ + FirstCount(), right_);
      break;
    case A::kCursorLeft:
      Store();
      col_ = std::max(col_ - FirstCount(), left_);
      break;
    case A::kSavePosition:
      saved_row_ = row_, saved_col_ = col_;
      break;
    case A::kRestorePosition:
      row_ = saved_row_, col_ = saved_col_;
      break;
    case A::kClearWindow:
      ClearWindow();
      break;
    case A::kClearToEnd:
      ClearToEndOfLine();
      break;
    case A::kSelectRendition:
      Store();
      SelectGraphicRendition();
      break;

    case A::kAvatarArguments:
      insert_ = false;
      StartArguments(c, ArgumentCount(c));
      break;
    case A::kAvatarPattern:
      StartArguments(kRepeatPatternCommand, 1);  // the length; the rest follows from it
      break;
    case A::kAvatarBlink:
      insert_ = false;
      attr_ |= 128;
      break;
    case A::kAvatarUp:
      insert_ = false;
      row_ = std::max(row_ - 1, top_);
      break;
    case A::kAvatarDown:
      insert_ = false;
      row_ = std::min(row_ + 1, bottom_);
      break;
    case A::kAvatarLeft:
      insert_ = false;
      col_ = std::max(col_ - 1, left_);
      break;
    case A::kAvatarRight:
      insert_ = false;
      col_ = std::min(col_ + 1, right_);
      break;
    case A::kAvatarClearToEnd:
      insert_ = false;
      ClearToEndOfLine();
      break;
    case A::kAvatarInsert:
      insert_ = true;
      break;
    case A::kAvatarDelete:
      insert_ = false;
      DeleteCharacter();
      break;
    case A::kCollect:
      Collect(c);
      break;
  }
  return false;
}

// Cursor and cells.

void LocalScreenWriter::Print(uint8_t c) {
  if (insert_) InsertShift();
  PutAndAdvance(c);
}

void LocalScreenWriter::PutAndAdvance(uint8_t c) {
  RowStart(row_)[col_ - 1] = Cell{c, attr_};
  if (++col_ > right_) {
    col_ = left_;
    LineFeed();
  }
}

void LocalScreenWriter::LineFeed() {
  if (++row_ > bottom_) {
    row_ = bottom_;
    ScrollWindowUp();
  }
}

void LocalScreenWriter::ScrollWindowUp() {
  screen_.ScrollUp(1, attr_, top_ - 1, left_ - 1, bottom_ - 1, right_ - 1);
}

void LocalScreenWriter::ClearWindow() {
  screen_.ScrollUp(0, attr_, top_ - 1, left_ - 1, bottom_ - 1, right_ - 1);
  row_ = top_, col_ = left_;
}

void LocalScreenWriter::ClearToEndOfLine() {
  Cell* line = RowStart(row_);
  std::fill(line + col_ - 1, line + right_, Cell{' ', attr_});
}

// Insert mode: columns col..right-2 move one right; right-1's old content is
// lost and column right keeps its own.
void LocalScreenWriter::InsertShift() {
  Cell* line = RowStart(row_);
  int count = right_ - 1 - col_;
  if (count > 0) std::memmove(line + col_, line + col_ - 1, count * sizeof(Cell));
}

void LocalScreenWriter::DeleteCharacter() {
  Cell* line = RowStart(row_);
  std::memmove(line + col_ - 1, line + col_, (right_ - col_) * sizeof(Cell));
  line[right_ - 1] = Cell{' ', attr_};
}

// ESC [ sequences.

void LocalScreenWriter::StartSequence() {
  params_.fill(1);
  number_ = 0;
  digit_seen_ = false;
  stored_ = 0;
}

// An empty parameter stores nothing, so ESC [;5H means row 5.
void LocalScreenWriter::Store() {
  if (digit_seen_) StoreParameter(number_);
  number_ = 0;
  digit_seen_ = false;
}

void LocalScreenWriter::SelectGraphicRendition() {
  if (stored_ == 0) {
    params_[0] = 0;
    stored_ = 1;
  }
  for (int i = 0; i < stored_; ++i) {
    int p = params_[i];
    uint8_t a = attr_;
    if (p == 0) {
      a = 7;
    } else if (p == 1) {
      a |= 8;
    } else if (p == 5) {
      a |= 128;
    } else if (p == 7) {  // swap the colours; blink and intensity stay put
      a = uint8_t((a & 136) | ((a & 7) << 4) | ((a & 112) >> 4));
    } else if (p >= 30 && p <= 37 && !mono_) {
      a = uint8_t((a & 248) | kColourMap[p - 30]);
    } else if (p >= 40 && p <= 47 && !mono_) {
      a = uint8_t((a & 143) | (kColourMap[p - 40] << 4));
    }
    attr_ = a;
  }
}

// AVATAR commands.

void LocalScreenWriter::StartArguments(uint8_t command, int count) {
  pending_ = command;
  expected_ = count;
  collected_ = 0;
}

void LocalScreenWriter::Collect(uint8_t c) {
  arguments_[collected_++] = c;
  // The pattern's length byte says how many bytes follow: the pattern and its count.
  if (pending_ == kRepeatPatternCommand && collected_ == 1) expected_ = 1 + c + 1;
  if (collected_ < expected_) return;
  mode_ = Mode::kIdle;
  RunAvatar();
}

void LocalScreenWriter::RunAvatar() {
  const uint8_t* a = arguments_.data();
  switch (pending_) {
    case kRepeatCharacterCommand:
      for (int i = 0; i < a[1]; ++i) PutAndAdvance(a[0]);  // no insert shift
      break;
    case 1:
      attr_ = a[0];
      break;
    case 8:  // absolute screen coordinates, row first
      row_ = ClampRow(a[0]);
      col_ = ClampCol(a[1]);
      break;
    case 10:
    case 11:
      ScrollRectangle(pending_ == 10);
      break;
    case 12:
      ClearArea();
      break;
    case 13:
      FillArea();
      break;
    case kRepeatPatternCommand:
      // A repeat pattern completed while a pattern is being written would
      // overwrite the one in use; its bytes have been taken and it is dropped.
      if (writing_pattern_) break;
      pattern_length_ = a[0];
      std::memcpy(pattern_.data(), a + 1, pattern_length_);
      WritePattern(a[1 + pattern_length_]);
      break;
  }
}

void LocalScreenWriter::ScrollRectangle(bool up) {
  const uint8_t* a = arguments_.data();
  int lines = a[0] == 0 ? window_bottom_ : a[0];
  int top = ClampRow(a[1]), left = ClampCol(a[2]);
  int bottom = ClampRow(a[3]), right = ClampCol(a[4]);
  if (up) {
    screen_.ScrollUp(lines, attr_, top - 1, left - 1, bottom - 1, right - 1);
  } else {
    screen_.ScrollDown(lines, attr_, top - 1, left - 1, bottom - 1, right - 1);
  }
}

// From the cursor's cell through (row + lines, column + columns), clamped.
void LocalScreenWriter::ClearArea() {
  const uint8_t* a = arguments_.data();
  int bottom = ClampRow(row_ + a[1]), right = ClampCol(col_ + a[2]);
  screen_.ScrollUp(window_bottom_, a[0], row_ - 1, col_ - 1, bottom - 1, right - 1);
}

// The same area as the clear area: from the cursor through the far corner.
void LocalScreenWriter::FillArea() {
  const uint8_t* a = arguments_.data();
  const Cell fill{a[1], a[0]};
  int bottom = ClampRow(row_ + a[2]), right = ClampCol(col_ + a[3]);
  for (int row = row_; row <= bottom; ++row) {
    Cell* line = RowStart(row);
    std::fill(line + col_ - 1, line + right, fill);
  }
}

void LocalScreenWriter::WritePattern(int times) {
  writing_pattern_ = true;
  for (int i = 0; i < times; ++i) WritePatternOnce(pattern_.data(), pattern_length_);
  writing_pattern_ = false;
  pattern_length_ = 0;
}

// Writes the pattern with a nested repeat (22, 25, m, m bytes, j) expanded in
// place. A nested repeat that the pattern cuts short writes nothing, and
// nothing after it.
void LocalScreenWriter::WritePatternOnce(const uint8_t* pattern, int length) {
  const uint8_t* end = pattern + length;
  const uint8_t* plain = pattern;
  for (const uint8_t* p = pattern; p + 1 < end; ++p) {
    if (p[0] != 22 || p[1] != 25) continue;
    Feed(plain, p);
    if (p + 2 >= end || p + 3 + p[2] >= end) return;
    const uint8_t* sub = p + 3;
    const uint8_t* sub_end = sub + p[2];
    for (int j = 0; j < *sub_end; ++j) Feed(sub, sub_end);
    plain = sub_end + 1;
    p = sub_end;  // the loop steps past the count
  }
  Feed(plain, end);
}

bool LocalScreenWriter::Consistent() const {
  bool window = 1 <= left_ && left_ <= right_ && right_ <= kScreenCols && 1 <= top_ &&
                top_ <= bottom_ && bottom_ <= kScreenRows;
  auto inside = [&](int row, int col) {
    return top_ <= row && row <= bottom_ && left_ <= col && col <= right_;
  };
  bool mode = int(mode_) < kModes;
  bool sequence = 0 <= stored_ && stored_ <= 10 && 0 <= number_ && number_ <= 1989;
  bool arguments = mode_ != Mode::kAvatarArguments ||
                   (0 <= collected_ && collected_ < expected_ && expected_ <= kMaxArguments);
  return window && inside(row_, col_) && inside(saved_row_, saved_col_) && mode && sequence &&
         arguments && !writing_pattern_ && pattern_length_ == 0 &&
         table_ == &kTables[avatar_switch_ ? 1 : 0];
}

}  // namespace zk
