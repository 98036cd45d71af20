#include "alert/dropfile.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "machine/files.h"

namespace zk {
namespace {

// The kinds, tested in this order; a later test that holds overrides.
bool Contains(std::string_view path, std::string_view part) {
  return path.find(part) != std::string_view::npos;
}
bool EndsWith(std::string_view path, std::string_view end) {
  return path.size() >= end.size() && path.substr(path.size() - end.size()) == end;
}

int16_t Recognise(std::string_view path) {
  int16_t kind = -1;
  if (Contains(path, "DORINFO")) kind = 1;
  if (Contains(path, "DOOR.SYS")) kind = 2;
  if (EndsWith(path, "INFO.BBS")) kind = 3;
  if (Contains(path, "CALLINF")) kind = 4;
  if (Contains(path, "SF") && Contains(path, ".DAT")) kind = 5;
  if (Contains(path, "CHAIN.TXT")) kind = 6;
  if (Contains(path, "PCBOARD")) kind = 7;
  if (Contains(path, "DOOR32.SYS")) kind = kDoor32Sys;
  return kind;
}

// Lines 1 to n; lines after the last one a reader takes are never needed.
// Lines n + 1 to `or_up_to` are read too where the file has them: a value
// only some BBSes write there.
std::vector<std::string> FirstLines(const std::string& path, int n, int or_up_to = 0) {
  LineReader reader(path);
  std::vector<std::string> lines;
  lines.reserve(std::max(n, or_up_to));
  while (int(lines.size()) < or_up_to && !reader.AtEnd()) lines.push_back(reader.ReadLine());
  while (int(lines.size()) < n) {
    if (reader.AtEnd()) {
      throw IoError("cannot read", ShownPath(reader.path()),
                    "the file has " + std::to_string(lines.size()) +
                        (lines.size() == 1 ? " line" : " lines") + ", its reader needs " +
                        std::to_string(n));
    }
    lines.push_back(reader.ReadLine());
  }
  return lines;
}

// A node number as a drop file writes it: 1 to 32767, blanks around it
// allowed; anything else is no node ("").
std::string NodeNumber(std::string_view text) {
  size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) return "";
  const size_t end = text.find_last_not_of(' ') + 1;
  std::optional<int16_t> node = ParseNode(text.substr(start, end - start));
  return node ? std::to_string(*node) : "";
}

// The node in a DORINFO file's name: DORINFO<n>.DEF. Every BBS that writes
// a file per node names it so (ENiGMA½ in decimal; Synchronet 10 to 15 as
// A to F). DORINFO1.DEF tells nothing: WWIV, Mystic, RemoteAccess and
// Synchronet's other DORINFO kind write that name on every node.
std::string DorinfoNode(std::string_view upper_path) {
  size_t slash = upper_path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? upper_path : upper_path.substr(slash + 1);
  constexpr std::string_view kStart = "DORINFO", kEnd = ".DEF";
  if (name.size() <= kStart.size() + kEnd.size() || !name.starts_with(kStart) ||
      !name.ends_with(kEnd)) {
    return "";
  }
  std::string_view n = name.substr(kStart.size(), name.size() - kStart.size() - kEnd.size());
  if (n.size() == 1 && n[0] >= 'A' && n[0] <= 'F') return std::to_string(10 + (n[0] - 'A'));
  std::string node = NodeNumber(n);
  return node == "1" ? "" : node;
}

std::string LastChar(const std::string& line) {
  return line.empty() ? "" : line.substr(line.size() - 1);
}

// A fixed field of a record: blanks pad it, and NULs where the BBS copied a
// C string into it (WWIV's PCBOARD.SYS), which are no part of a name either.
std::string TrimTrailingPadding(std::string text) {
  text.erase(text.find_last_not_of(std::string_view(" \0", 2)) + 1);
  return text;
}

void ReadDorinfo(const std::string& path, const std::string& upper_path, CallerInfo& info) {
  auto line = FirstLines(path, 12);
  info.NodeText = DorinfoNode(upper_path);
  info.PortText = LastChar(line[3]);
  info.BaudText = line[4];
  info.CallerName = line[6] + " " + line[7];
  info.EmulationText = line[9];
  info.MinutesText = line[11];
}

void ReadDoorSys(const std::string& path, CallerInfo& info) {
  auto line = FirstLines(path, 20);
  info.PortText = line[0].size() >= 4 ? line[0].substr(3, 1) : "";
  info.BaudText = line[1] + " Baud";
  info.NodeText = line[3];
  info.CallerName = line[9];
  info.MinutesText = line[18];
  info.EmulationText = line[19] == "GR" || line[19] == "RIP" ? "1" : "";
}

void ReadInfoBbs(const std::string& path, CallerInfo& info) {
  auto line = FirstLines(path, 8);
  info.CallerName = line[0];
  info.BaudText = line[1];
  info.PortText = line[4] == "TRUE" ? "0" : line[2];
  info.MinutesText = line[6];
  info.EmulationText = line[7] == "TRUE" ? "1" : "";
}

void ReadCallinfo(const std::string& path, CallerInfo& info) {
  // Line 35 is the node where the BBS writes Wildcat's longer file (Synchronet).
  auto line = FirstLines(path, 29, 35);
  if (line.size() >= 35) info.NodeText = NodeNumber(line[34]);
  info.CallerName = line[0];
  static const char* const kSpeeds[] = {"300 Baud", "1200 Baud", "9600 Baud", "2400 Baud"};
  int16_t code = RoundTo16(line[1]);
  info.BaudText = code >= 1 && code <= 4 ? kSpeeds[code - 1] : std::to_string(code);
  info.MinutesText = line[4];
  info.EmulationText = line[5] == "MONO" ? "" : "1";
  info.PortText = line[27] == "LOCAL" ? "0" : LastChar(line[28]);
}

void ReadSfdoors(const std::string& path, CallerInfo& info) {
  // Line 24 is the node where the BBS writes it (Synchronet).
  auto line = FirstLines(path, 10, 24);
  if (line.size() >= 24) info.NodeText = NodeNumber(line[23]);
  info.CallerName = line[1];
  info.BaudText = line[4] + " Baud";
  info.PortText = line[5];
  info.MinutesText = line[6];
  info.EmulationText = line[9] == "TRUE" ? "1" : "";
}

void ReadChainTxt(const std::string& path, CallerInfo& info) {
  auto line = FirstLines(path, 21);
  info.CallerName = line[2];
  info.EmulationText = line[13];
  int32_t minutes = RoundTo32(line[15]) / 60;  // truncates toward zero
  info.MinutesText = (minutes >= 0 ? " " : "") + std::to_string(minutes);
  info.BaudText = line[19];
  info.PortText = line[20];
}

void ReadPcboardSys(const std::string& path, CallerInfo& info) {
  std::string record = ReadFilePrefix(path, 127);
  auto at = [&](int position) { return static_cast<unsigned char>(record[position - 1]); };
  info.EmulationText = at(12) == 'Y' ? "1" : "";
  info.BaudText = TrimTrailingPadding(record.substr(18, 5));
  info.CallerName = TrimTrailingPadding(record.substr(84, 25));
  // Minutes left are a 16-bit little-endian number; its high byte counts too.
  info.MinutesText = std::to_string(int16_t(at(110) | at(111) << 8));
  info.PortText = record.substr(125, 1);
  // The node, one byte at 112; 0 is none (WWIV writes 0 on its node 1), and
  // so is a space, the filler of a board that has no node number.
  if (at(112) != 0 && at(112) != ' ') info.NodeText = std::to_string(at(112));
}

void ReadDoor32Sys(const std::string& path, DropFile& drop) {
  auto line = FirstLines(path, 11);
  CallerInfo& info = drop.info;
  drop.comm_type = RoundTo16(line[0]);
  drop.comm_handle = RoundTo32(line[1]);
  info.BaudText = line[2] + " Baud";
  // The handle, never the real name, when the caller uses one: the alert
  // goes to every other node.
  info.CallerName = line[6].empty() ? line[5] : line[6];
  info.MinutesText = line[8];
  static const char* const kEmulations[] = {"0", "1", "2", "1", "1"};  // RIP and MaxGfx: ANSI
  int16_t emulation = RoundTo16(line[9]);
  info.EmulationText = emulation >= 0 && emulation <= 4 ? kEmulations[emulation] : "0";
  info.NodeText = line[10];
  // The program settles the connection; a local comm type is a local session.
  info.PortText = drop.comm_type == 0 ? "0" : "1";
}

}  // namespace

int64_t RoundedValue(std::string_view text, int64_t lo, int64_t hi) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  size_t i = 0;
  auto skip_blanks = [&] {
    while (i < text.size() && blank(text[i])) ++i;
  };
  skip_blanks();
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';

  // The magnitude saturates: it is clamped below anyway.
  constexpr uint64_t kCap = uint64_t(1) << 63;
  uint64_t whole = 0;
  for (skip_blanks(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, skip_blanks()) {
    whole = whole > (kCap - 9) / 10 ? kCap : whole * 10 + (text[i] - '0');
  }
  int first_fraction = 0;      // the first digit after the point
  bool more_fraction = false;  // any non-zero digit after that
  if (i < text.size() && text[i] == '.') {
    ++i;
    bool first = true;
    for (skip_blanks(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, skip_blanks()) {
      if (first) {
        first_fraction = text[i] - '0';
        first = false;
      } else if (text[i] != '0') {
        more_fraction = true;
      }
    }
  }
  bool up = first_fraction > 5 || (first_fraction == 5 && (more_fraction || whole % 2 == 1));
  if (up && whole < kCap) ++whole;

  int64_t value = whole >= kCap ? (negative ? std::numeric_limits<int64_t>::min()
                                            : std::numeric_limits<int64_t>::max())
                                : (negative ? -int64_t(whole) : int64_t(whole));
  return std::clamp(value, lo, hi);
}

int16_t RoundTo16(std::string_view text) {
  return int16_t(
      RoundedValue(text, std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max()));
}

int32_t RoundTo32(std::string_view text) {
  return int32_t(
      RoundedValue(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

std::optional<int16_t> ParseNode(std::string_view text) {
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  if (value < 1 || value > 32767) return std::nullopt;
  return int16_t(value);
}

int FEXIST(std::string_view path) {
  if (path.empty()) return 0;
  return DosFileExists(path) ? 1 : 0;
}

DropFile ReadDropFile(std::string_view command_tail) {
  DropFile drop;
  size_t start = command_tail.find_first_not_of(' ');
  if (start != std::string_view::npos) {
    std::string_view tail = command_tail.substr(start);
    tail = tail.substr(0, tail.find('\r'));
    drop.given_path = tail;
    for (char c : tail) drop.DropFilePath += c >= 'a' && c <= 'z' ? char(c - 32) : c;
  }
  if (drop.DropFilePath.empty()) {
    drop.BbsType = 0;
    drop.info = {"Unknown", "Nowhere", "0 BAUD,N,8,1", "0", "2", "180", "0"};
    return drop;
  }

  // The kind is told from the upper-cased path; the file is opened by the
  // name as given, which finds the same files (names are found case-blind)
  // and the exact spelling first.
  const std::string& path = drop.given_path;
  if (!FEXIST(path)) {
    drop.not_read_because = WhyNoFile(path);
    return drop;
  }
  drop.BbsType = Recognise(drop.DropFilePath);
  switch (drop.BbsType) {
    case 1:
      ReadDorinfo(path, drop.DropFilePath, drop.info);
      break;
    case 2:
      ReadDoorSys(path, drop.info);
      break;
    case 3:
      ReadInfoBbs(path, drop.info);
      break;
    case 4:
      ReadCallinfo(path, drop.info);
      break;
    case 5:
      ReadSfdoors(path, drop.info);
      break;
    case 6:
      ReadChainTxt(path, drop.info);
      break;
    case 7:
      ReadPcboardSys(path, drop.info);
      break;
    case kDoor32Sys:
      ReadDoor32Sys(path, drop);
      break;
    default:
      drop.not_read_because =
          "not a kind of drop file the door reads (the name must hold DORINFO, DOOR.SYS, "
          "INFO.BBS at its end, CALLINF, SF and .DAT, CHAIN.TXT, PCBOARD or DOOR32.SYS)";
      return drop;
  }
  drop.DropFileRead = true;
  return drop;
}

std::string DropFileErrorLine(const DropFile& drop) {
  return "ERROR: " + drop.DropFilePath + " not found or BBS type not recognized";
}

std::string DropFileReport(const DropFile& drop) {
  return "cannot read the drop file " + ShownPath(drop.given_path) + ": " + drop.not_read_because;
}

}  // namespace zk
