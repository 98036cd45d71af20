#include "alert/dropfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "machine/files.h"
#include "tests/file_test_support.h"

namespace zk {
namespace {

using testing::WorkDir;
using testing::WriteFile;

// n lines of text, each ended by `end`.
std::string Lines(const std::vector<std::string>& lines, const std::string& end = "\r\n") {
  std::string all;
  for (const std::string& line : lines) all += line + end;
  return all;
}

// A file of `count` lines, all `fill`, with some lines set.
std::string NumberedLines(int count, const std::vector<std::pair<int, std::string>>& set,
                          const std::string& fill = "1") {
  std::vector<std::string> lines(count, fill);
  for (const auto& [n, text] : set) lines[n - 1] = text;
  return Lines(lines);
}

// The drop files as BBS packages write them, in a work directory and named
// in lower case on the command line (the reader upper-cases the path).
class Samples : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy(std::string(ZK_SOURCE_DIR) + "/tests/data/dropfiles", work.path(),
                          std::filesystem::copy_options::recursive);
  }
  WorkDir work;
};

TEST_F(Samples, EachKindGivesWhatItsBbsMeant) {
  struct Case {
    const char* file;
    int16_t kind;
    CallerInfo info;  // name, location, baud, port, emulation, minutes, node
  } cases[] = {
      {"synchronet/door.sys", 2, {"Jade", "", "38400 Baud", "1", "1", "60", "2"}},
      {"wwiv/door.sys", 2, {"Jade", "", "38400 Baud", "1", "", "60", "2"}},
      {"mbse/door.sys", 2, {"Jade", "", "38400 Baud", "0", "1", "60", "2"}},
      {"enigma-captured/door.sys", 2, {"Rig Sysop", "", "57600 Baud", "1", "1", "256", "1"}},
      {"synchronet/dorinfo1.def", 1, {"JADE ", "", "38400 BAUD,N,8,1", "1", "1", "60", ""}},
      {"remoteaccess/dorinfo1.def", 1, {"JANE DOE", "", "19200 BAUD,N,8,1", "2", "1", "45", ""}},
      {"enigma/dorinfo3.def", 1, {"JADE DOE", "", "57600 BAUD,N,8,1", "1", "2", "546", "3"}},
      // Recorded: ENiGMA½ node 2; WWIV node 2, whose DORINFO1.DEF tells no node.
      {"enigma-node2/dorinfo2.def", 1, {"Jade Jade", "", "57600", "1", "1", "546", "2"}},
      {"wwiv-node2/dorinfo1.def", 1, {"JADE WILLOWS ", "", "38400 BAUD,N,8,1", "1", "1", "29", ""}},
      {"wwiv/chain.txt", 6, {"Jane Doe", "", "38400", "1", "1", " 60", ""}},
      {"synchronet/chain.txt", 6, {"JANE DOE", "", "38400", "1", "1", " 60", ""}},
      {"synchronet/sfdoors.dat", 5, {"Jade", "", "38400 Baud", "1", "1", "60", "2"}},
      {"synchronet/callinfo.bbs", 4, {"JADE", "", "0", "1", "1", "60", "2"}},
      // Recorded: WWIV writes 31 lines, without the node.
      {"wwiv-node2/callinfo.bbs", 4, {"Jade Willows", "", "9600 Baud", "1", "1", "29", ""}},
      {"synchronet/pcboard.sys", 7, {"JANE DOE", "", "Telne", "1", "1", "300", "2"}},
      // Recorded: WWIV writes its node 2 as 2, its node 1 as 0 (no node), and pads
      // the fields with NULs (the speed field holds 3840 and a NUL).
      {"wwiv-node2/pcboard.sys", 7, {"JADE WILLOWS", "", "3840", "1", "1", "1800", "2"}},
      {"wwiv-node1/pcboard.sys", 7, {"REX ORTEGA", "", "3840", "1", "1", "1800", ""}},
      {"synchronet/door32.sys", 8, {"Jade", "", "38400 Baud", "1", "1", "60", "2"}},
      {"synchronet-stdio/door32.sys", 8, {"Jade", "", "38400 Baud", "0", "1", "60", "2"}},
      {"mystic/door32.sys", 8, {"Jade", "", "38400 Baud", "1", "1", "60", "2"}},
      {"enigma/door32.sys", 8, {"Jade", "", "38400 Baud", "1", "1", "60", "2"}},
      {"elebbs/door32.sys", 8, {"Jade", "", "38400 Baud", "1", "1", "60", "2"}},
      {"enigma-captured/door32.sys", 8, {"rigsysop", "", "115200 Baud", "1", "1", "546", "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    DropFile drop = ReadDropFile(c.file);
    EXPECT_EQ(drop.BbsType, c.kind);
    EXPECT_TRUE(drop.DropFileRead);
    EXPECT_EQ(drop.info.CallerName, c.info.CallerName);
    EXPECT_EQ(drop.info.CallerLocation, "");
    EXPECT_EQ(drop.info.BaudText, c.info.BaudText);
    EXPECT_EQ(drop.info.PortText, c.info.PortText);
    EXPECT_EQ(drop.info.EmulationText, c.info.EmulationText);
    EXPECT_EQ(drop.info.MinutesText, c.info.MinutesText);
    EXPECT_EQ(drop.info.NodeText, c.info.NodeText);
  }
}

TEST_F(Samples, Door32SysCarriesTheConnection) {
  struct Case {
    const char* file;
    int16_t comm_type;
    int32_t handle;
  } cases[] = {
      {"synchronet/door32.sys", 2, 7}, {"synchronet-stdio/door32.sys", 0, -1},
      {"mystic/door32.sys", 2, 0},     {"enigma/door32.sys", 2, -1},
      {"elebbs/door32.sys", 2, 5},     {"enigma-captured/door32.sys", 2, -1},
  };
  for (const Case& c : cases) {
    DropFile drop = ReadDropFile(c.file);
    EXPECT_EQ(drop.comm_type, c.comm_type) << c.file;
    EXPECT_EQ(drop.comm_handle, c.handle) << c.file;
  }
}

class MadeUp : public ::testing::Test {
 protected:
  DropFile Read(const std::string& name, const std::string& content) {
    std::filesystem::path path(name);
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    WriteFile(name, content);
    return ReadDropFile(name);
  }
  WorkDir work;
};

TEST_F(MadeUp, AnEmptyTailIsLocalMode) {
  for (const char* tail : {"", "   "}) {
    DropFile drop = ReadDropFile(tail);
    EXPECT_EQ(drop.BbsType, 0);
    EXPECT_EQ(drop.DropFilePath, "");
    EXPECT_FALSE(drop.DropFileRead);
    EXPECT_EQ(drop.info.CallerName, "Unknown");
    EXPECT_EQ(drop.info.CallerLocation, "Nowhere");
    EXPECT_EQ(drop.info.BaudText, "0 BAUD,N,8,1");
    EXPECT_EQ(drop.info.PortText, "0");
    EXPECT_EQ(drop.info.EmulationText, "2");
    EXPECT_EQ(drop.info.MinutesText, "180");
    EXPECT_EQ(drop.info.NodeText, "0");
  }
}

TEST_F(MadeUp, ThePathDecidesTheKindAndALaterTestWins) {
  // Long enough for every reader, PCBOARD.SYS's 127 bytes included.
  std::string any = NumberedLines(40, {}, "1234");
  struct Case {
    const char* path;
    int16_t kind;
  } cases[] = {
      {"C:\\PCBOARD\\DOOR.SYS", 7},   {"C:\\RA\\DORINFO1.DEF", 1},
      {"C:\\DOORS\\INFO.BBS", 3},     {"C:\\SFDOORS.DAT", 5},
      {"C:\\BBS\\SFDOORS.DAT", 5},    {"C:\\BBS\\SF.TXT", -1},
      {"C:\\BBS\\X.DAT", -1},         {"CALLINFO.BBS", 4},
      {"C:\\WC\\CHAIN.TXT", 6},       {"INFO.BBS.OLD", -1},
      {"C:\\PCBOARD\\DOOR32.SYS", 8}, {"DOORS\\README.TXT", -1},
      {"NODE1\\DORINFO1.DEF", 1},
  };
  for (const Case& c : cases) {
    std::string host = ResolveDosPath(c.path);
    std::filesystem::path path(host);
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    WriteFile(host, any);
    DropFile drop = ReadDropFile(c.path);
    EXPECT_EQ(drop.BbsType, c.kind) << c.path;
    EXPECT_EQ(drop.DropFileRead, c.kind > 0) << c.path;
  }
}

TEST_F(MadeUp, DoorSysGraphicsAreOnlyGrOrRip) {
  struct Case {
    const char* flag;
    const char* emulation;
  } cases[] = {{"GR", "1"}, {"RIP", "1"}, {"NG", ""}, {"gr", ""}, {"GR ", ""}, {"", ""}};
  for (const Case& c : cases) {
    DropFile drop = Read("DOOR.SYS", NumberedLines(20, {{1, "COM2:"}, {20, c.flag}}));
    EXPECT_EQ(drop.info.EmulationText, c.emulation) << c.flag;
    EXPECT_EQ(drop.info.PortText, "2");
  }
}

TEST_F(MadeUp, CallinfoSpeedCodes) {
  struct Case {
    const char* code;
    const char* baud;
  } cases[] = {
      {"1", "300 Baud"},    {"2", "1200 Baud"}, {"3", "9600 Baud"},  {"4", "2400 Baud"},
      {"7", "7"},           {"0", "0"},         {" 4", "2400 Baud"}, {"3.5", "2400 Baud"},
      {"2.5", "1200 Baud"}, {"-1", "-1"},       {"abc", "0"},        {"70000", "32767"},
      {"-70000", "-32768"},
  };
  for (const Case& c : cases) {
    DropFile drop = Read("CALLINFO.BBS", NumberedLines(29, {{2, c.code}}));
    EXPECT_EQ(drop.info.BaudText, c.baud) << c.code;
  }
}

TEST_F(MadeUp, CallinfoLocalAndMono) {
  DropFile drop =
      Read("CALLINFO.BBS", NumberedLines(29, {{6, "MONO"}, {28, "LOCAL"}, {29, "COM2"}}));
  EXPECT_EQ(drop.info.EmulationText, "");
  EXPECT_EQ(drop.info.PortText, "0");
  drop = Read("CALLINFO.BBS", NumberedLines(29, {{6, "mono"}, {28, "local"}, {29, "COM2"}}));
  EXPECT_EQ(drop.info.EmulationText, "1");
  EXPECT_EQ(drop.info.PortText, "2");
}

TEST_F(MadeUp, ChainTxtSecondsBecomeMinutes) {
  struct Case {
    const char* seconds;
    const char* minutes;
  } cases[] = {
      {"5400", " 90"},
      {"3599", " 59"},
      {"3600.00", " 60"},
      {"    3600.00", " 60"},
      {"-120", "-2"},
      {"-59", " 0"},
      {"", " 0"},
      {"89.5", " 1"},
      {"99999999999", " 35791394"},
      {"-99999999999", "-35791394"},
  };
  for (const Case& c : cases) {
    DropFile drop = Read("CHAIN.TXT", NumberedLines(21, {{16, c.seconds}}));
    EXPECT_EQ(drop.info.MinutesText, c.minutes) << c.seconds;
  }
}

TEST_F(MadeUp, InfoBbsAndSfdoorsFlags) {
  DropFile drop = Read("INFO.BBS", NumberedLines(8, {{3, "2"}, {5, "TRUE"}, {8, "TRUE"}}));
  EXPECT_EQ(drop.info.PortText, "0");
  EXPECT_EQ(drop.info.EmulationText, "1");
  drop = Read("INFO.BBS", NumberedLines(8, {{3, "2"}, {5, "FALSE"}, {8, "true"}}));
  EXPECT_EQ(drop.info.PortText, "2");
  EXPECT_EQ(drop.info.EmulationText, "");
  drop = Read("SFDOORS.DAT", NumberedLines(10, {{10, "FALSE"}}));
  EXPECT_EQ(drop.info.EmulationText, "");
}

TEST_F(MadeUp, DorinfoTakesTheLastCharacterOfThePortLine) {
  struct Case {
    const char* line;
    const char* port;
  } cases[] = {{"COM2", "2"}, {"COM10", "0"}, {"", ""}, {"COM1 ", " "}};
  for (const Case& c : cases) {
    DropFile drop = Read("DORINFO1.DEF", NumberedLines(12, {{4, c.line}}));
    EXPECT_EQ(drop.info.PortText, c.port) << c.line;
  }
}

TEST_F(MadeUp, PcboardSysIsARecordOfBytes) {
  std::string record(128, ' ');
  record[11] = 'N';
  record.replace(18, 5, "9600 ");
  const std::string name = "MARY-ANN O'BRIEN";
  record.replace(84, name.size(), name);
  record[109] = '\x10';  // 16 + 14 * 256 = 3600 minutes
  record[110] = '\x0e';
  record[125] = '2';
  DropFile drop = Read("PCBOARD.SYS", record);
  EXPECT_EQ(drop.info.EmulationText, "");
  EXPECT_EQ(drop.info.BaudText, "9600");
  EXPECT_EQ(drop.info.CallerName, "MARY-ANN O'BRIEN");
  EXPECT_EQ(drop.info.MinutesText, "3600");
  EXPECT_EQ(drop.info.PortText, "2");
  EXPECT_EQ(Read("PCBOARD.SYS", record.substr(0, 127)).info.PortText, "2");
  EXPECT_THROW(Read("PCBOARD.SYS", record.substr(0, 126)), IoError);
}

// The caller's node, from every kind whose file holds it; where none can be
// known the node stays empty (every node is alerted, as ever).
TEST_F(MadeUp, TheNodeComesFromEveryDropFileThatHoldsIt) {
  const std::string dorinfo = NumberedLines(12, {{4, "COM1"}});
  struct Case {
    const char* name;
    std::string content;
    const char* node;
  } cases[] = {
      {"DORINFO2.DEF", dorinfo, "2"},
      {"nodes/n7/dorinfo7.def", dorinfo, "7"},
      {"DORINFO12.DEF", dorinfo, "12"},  // ENiGMA½'s node 12
      {"DORINFOB.DEF", dorinfo, "11"},   // Synchronet's node 11
      {"DORINFO1.DEF", dorinfo, ""},     // the name BBSes write on every node
      {"DORINFO0.DEF", dorinfo, ""},
      {"DORINFOX.DEF", dorinfo, ""},
      {"DORINFO.DEF", dorinfo, ""},
      {"DORINFO3.DEF.OLD", dorinfo, ""},
      {"DORINFO99999.DEF", dorinfo, ""},
      {"SFDOORS.DAT", NumberedLines(24, {{24, "5"}}), "5"},
      {"SF2.DAT", NumberedLines(24, {{24, " 5 "}}), "5"},
      {"SFDOORS.DAT", NumberedLines(23, {}), ""},  // a shorter file
      {"SFDOORS.DAT", NumberedLines(24, {{24, "TRUE"}}), ""},
      {"CALLINFO.BBS", NumberedLines(36, {{35, "9"}}), "9"},
      {"CALLINFO.BBS", NumberedLines(31, {}), ""},
      {"CALLINFO.BBS", NumberedLines(35, {{35, "0"}}), ""},
      {"CALLINFO.BBS", NumberedLines(35, {{35, "-3"}}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.content.substr(c.content.size() - 8));
    DropFile drop = Read(c.name, c.content);
    EXPECT_TRUE(drop.DropFileRead);
    EXPECT_EQ(drop.info.NodeText, c.node);
  }

  // A space is PCBoard's filler where a board has no node number.
  std::string record(128, ' ');
  for (auto [byte, node] :
       {std::pair{'\x00', ""}, {' ', ""}, {'\x03', "3"}, {'\x21', "33"}, {'\xff', "255"}}) {
    record[111] = byte;
    EXPECT_EQ(Read("PCBOARD.SYS", record).info.NodeText, node);
  }
}

TEST_F(MadeUp, Door32SysPrefersTheHandleToTheRealName) {
  auto door32 = [](const char* real, const char* handle, const char* emulation) {
    return NumberedLines(11, {{1, "2"}, {2, "9"}, {6, real}, {7, handle}, {10, emulation}});
  };
  EXPECT_EQ(Read("DOOR32.SYS", door32("Jane Doe", "Jade", "1")).info.CallerName, "Jade");
  EXPECT_EQ(Read("DOOR32.SYS", door32("Jane Doe", "", "1")).info.CallerName, "Jane Doe");
  struct Case {
    const char* emulation;
    const char* text;
  } cases[] = {{"0", "0"}, {"1", "1"}, {"2", "2"}, {"3", "1"}, {"4", "1"}, {"9", "0"}, {"x", "0"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Read("DOOR32.SYS", door32("J", "J", c.emulation)).info.EmulationText, c.text)
        << c.emulation;
  }
  DropFile local = Read("DOOR32.SYS", NumberedLines(11, {{1, "0"}, {2, "-1"}}));
  EXPECT_EQ(local.info.PortText, "0");
  EXPECT_EQ(local.comm_type, 0);
}

TEST_F(MadeUp, AnyPathTheSystemTakesIsFoundNotOnlySixtyFourCharacters) {
  // Node directories of a BBS on Linux lie deep: 300 characters, in
  // components of mixed case.
  std::string deep;
  while (deep.size() < 290) deep += "Bbs-Nodes-Of-A-Long-Name/";
  deep += "door.sys";
  DropFile drop = Read(deep, NumberedLines(20, {}));
  EXPECT_EQ(drop.BbsType, 2);
  EXPECT_TRUE(drop.DropFileRead);
  EXPECT_EQ(drop.given_path, deep);
  EXPECT_EQ(FEXIST(deep), 1);
  EXPECT_EQ(FEXIST(""), 0);
  // Longer than the system takes: not found, and the reason says why.
  drop = ReadDropFile(std::string(5000, 'x') + "/DOOR.SYS");
  EXPECT_EQ(drop.BbsType, -1);
  EXPECT_EQ(drop.not_read_because, "File name too long");
}

TEST_F(MadeUp, TheErrorLineShowsThePathUpperCased) {
  DropFile drop = ReadDropFile("  bbs\\node1\\door.sys  ");
  EXPECT_EQ(drop.BbsType, -1);
  EXPECT_EQ(drop.DropFilePath, "BBS\\NODE1\\DOOR.SYS  ");  // trailing blanks stay
  EXPECT_EQ(DropFileErrorLine(drop),
            "ERROR: BBS\\NODE1\\DOOR.SYS   not found or BBS type not recognized");
  EXPECT_EQ(DropFileErrorLine(Read("notes.txt", "x\r\n")),
            "ERROR: NOTES.TXT not found or BBS type not recognized");
}

// The sysop's log gets the path as given, made absolute, and the real reason.
TEST_F(MadeUp, TheReportGivesThePathAsGivenAndTheReason) {
  mkdir("Node1", 0755);
  WriteFile("Node1/notes.txt", "x\r\n");
  mkdir("Node1/door.sys", 0755);
  mkfifo("Node1/chain.txt", 0644);
  struct Case {
    const char* tail;
    const char* given;
    std::string reason;
  } cases[] = {
      {"Node1/Door32.sys", "Node1/Door32.sys", "No such file or directory"},
      {"Node1/notes.txt", "Node1/notes.txt",
       "not a kind of drop file the door reads (the name must hold DORINFO, DOOR.SYS, INFO.BBS "
       "at its end, CALLINF, SF and .DAT, CHAIN.TXT, PCBOARD or DOOR32.SYS)"},
      {"Node1/door.sys", "Node1/door.sys", "a directory, not a regular file"},
      {"Node1/chain.txt", "Node1/chain.txt", "not a regular file"},
      {"  Node1/DOOR?.SYS\r", "Node1/DOOR?.SYS", "no file matches"},
      {"Node1/notes.txt/DOOR.SYS", "Node1/notes.txt/DOOR.SYS", "Not a directory"},
  };
  for (const Case& c : cases) {
    DropFile drop = ReadDropFile(c.tail);
    EXPECT_EQ(drop.BbsType, -1) << c.tail;
    EXPECT_EQ(DropFileReport(drop),
              "cannot read the drop file " + work.path() + "/" + c.given + ": " + c.reason);
  }
}

TEST_F(MadeUp, OnlyARegularFileIsADropFile) {
  mkdir("DOOR.SYS", 0755);
  EXPECT_EQ(ReadDropFile("door.sys").BbsType, -1);
  mkfifo("CHAIN.TXT", 0644);  // reading it would hang
  EXPECT_EQ(ReadDropFile("chain.txt").BbsType, -1);
  // A pattern that matches a file is found but cannot be opened, as on DOS.
  WriteFile("DORINFO1.DEF", NumberedLines(12, {}));
  EXPECT_THROW(ReadDropFile("DORINFO?.DEF"), IoError);
  WriteFile("DOOR.SYX", NumberedLines(20, {}));
  EXPECT_EQ(ReadDropFile("DOOR.SY?").BbsType, -1);  // found, but of no kind
}

TEST_F(MadeUp, AFileEndingBeforeALineItTakesIsAnIoErrorNamingIt) {
  struct Case {
    const char* name;
    int lines;  // the last line its reader takes
  } cases[] = {{"DORINFO1.DEF", 12}, {"DOOR.SYS", 20},  {"INFO.BBS", 8},   {"CALLINFO.BBS", 29},
               {"SFDOORS.DAT", 10},  {"CHAIN.TXT", 21}, {"DOOR32.SYS", 11}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Read(c.name, NumberedLines(c.lines, {})).DropFileRead);
    try {
      Read(c.name, NumberedLines(c.lines - 1, {}));
      ADD_FAILURE() << "no IoError";
    } catch (const IoError& e) {
      EXPECT_EQ(e.file(), work.path() + "/" + c.name);
      EXPECT_EQ(e.reason(), "the file has " + std::to_string(c.lines - 1) +
                                " lines, its reader needs " + std::to_string(c.lines));
    }
  }
}

TEST_F(MadeUp, LineEndsMayBeCrLfLfOrCr) {
  std::vector<std::string> lines(20, "1");
  lines[0] = "COM1:";
  lines[9] = "JOHN O'NEIL-SMITH";
  lines[18] = "42";
  lines[19] = "GR";
  for (const char* end : {"\r\n", "\n", "\r"}) {
    DropFile drop = Read("DOOR.SYS", Lines(lines, end));
    EXPECT_EQ(drop.info.CallerName, "JOHN O'NEIL-SMITH");
    EXPECT_EQ(drop.info.MinutesText, "42");
    EXPECT_EQ(drop.info.EmulationText, "1");
  }
  // No line end after the last line a reader takes.
  EXPECT_EQ(Read("DOOR.SYS", Lines(lines).substr(0, Lines(lines).size() - 2)).info.EmulationText,
            "1");
}

TEST_F(MadeUp, JunkAndHugeLinesAreReadNotFeared) {
  // A huge line keeps its first 4 KiB; the lines after it are read as usual.
  std::string big(4 << 20, 'N');
  DropFile drop = Read("DOOR.SYS", NumberedLines(20, {{10, big}, {19, "42"}}));
  EXPECT_EQ(drop.info.CallerName, big.substr(0, kMaxLineBytes));
  EXPECT_EQ(drop.info.MinutesText, "42");

  std::mt19937 random(1234);
  for (const char* name : {"DOOR.SYS", "PCBOARD.SYS", "CHAIN.TXT", "DOOR32.SYS"}) {
    std::string junk(3000, '\0');
    for (char& c : junk) c = char(random());
    try {
      drop = Read(name, junk);
      EXPECT_TRUE(drop.DropFileRead);
    } catch (const IoError&) {
      // Too few line ends for its reader: the failure a short file gives.
    }
  }
  drop = Read("DOOR.SYS", NumberedLines(20, {{10, std::string("A\0B", 3)}}));
  EXPECT_EQ(drop.info.CallerName, std::string("A\0B", 3));
}

TEST(RoundedValue, ReadsLikeValAndRoundsHalfToEven) {
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {
      {"2.5", 2},
      {"3.5", 4},
      {"-2.5", -2},
      {"-3.5", -4},
      {"4.5", 4},
      {"5.5", 6},
      {"0.5", 0},
      {".5", 0},
      {"1.5", 2},
      {"2.51", 3},
      {"2.49", 2},
      {"2.50000000000000000001", 3},
      {"1 2", 12},
      {"  - 7", -7},
      {"+5", 5},
      {"abc", 0},
      {".", 0},
      {"", 0},
      {"-", 0},
      {"1.5.5", 2},
      {"12ab", 12},
      {"--5", 0},
      {"007", 7},
      {"\t9", 9},
      {"99999999999999999999999", 32767},
      {"-99999999999999999999999", -32768},
      {"32767.5", 32767},
      {"-32768.5", -32768},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RoundedValue(c.text, -32768, 32767), c.value) << '"' << c.text << '"';
  }
  EXPECT_EQ(RoundTo16("40000"), 32767);
  EXPECT_EQ(RoundTo32("40000"), 40000);
  EXPECT_EQ(RoundTo32("-3000000000"), INT32_MIN);
}

}  // namespace
}  // namespace zk
