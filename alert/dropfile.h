// The drop-file reader: the command tail to CallerInfo.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zk {

struct CallerInfo {
  std::string CallerName;
  std::string CallerLocation;
  std::string BaudText;
  std::string PortText;
  std::string EmulationText;
  std::string MinutesText;
  std::string NodeText;
};

struct DropFile {
  std::string DropFilePath;  // the command tail, upper-cased
  int16_t BbsType = -1;      // -1 none, 0 local, 1..7 the kinds (8 DOOR32.SYS)
  bool DropFileRead = false;
  CallerInfo info;
};

// Reads the drop file named by the command tail. An empty tail gives local
// mode. BbsType -1 (DropFileRead false) means the error end must be taken.
// A recognised file shorter than its reader needs throws IoError.
DropFile ReadDropFile(std::string_view command_tail);

// The error line of a missing or unrecognised drop file.
std::string DropFileErrorLine(const DropFile& drop);

// 1 when a file of that name exists (1 to 64 characters), else 0.
int FEXIST(std::string_view path);

// The numeric value a line begins with (blanks ignored, 0 when none), as a
// double; and its rounding to an integer with a half going to the even one.
double NumericValue(std::string_view text);
int64_t RoundHalfEven(double value);
// Rounded into 16 bits (clamped at the ends of the range).
int16_t RoundTo16(std::string_view text);

}  // namespace zk
