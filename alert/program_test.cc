#include "alert/program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "alert/config_program.h"
#include "doorkit/door_test_fixture.h"
#include "machine/files.h"
#include "machine/sim_platform.h"
#include "serial/loopback.h"
#include "tests/file_test_support.h"

namespace zk {
namespace {

using testing::FileExists;
using testing::ListDir;
using testing::ReadFile;
using testing::WorkDir;
using testing::WriteFile;

constexpr std::string_view kLogon = " has just logged into Node ";

CallerInfo Caller(const std::string& emulation) {
  return {"Jade", "", "38400 Baud", "1", emulation, "60", "2"};
}

TEST(DoorTables, TheTitleNamesTheKitAndCarriesBothTags) {
  DoorTables t = MakeDoorTables(Caller("1"), kPlainDos);
  ASSERT_EQ(t.S(24).size(), 80u);
  EXPECT_EQ(t.S(24).substr(0, 31), " Zarnik Door Kit 1.20 for Linux");
  EXPECT_EQ(t.S(24).substr(31, 34), std::string(34, ' '));
  EXPECT_EQ(t.S(24).substr(65), " (ANSI)  (DOS) ");  // columns 66 to 80

  struct Case {
    const char* emulation;
    const char* tag;  // columns 66 to 72
  } cases[] = {{"0", "(ASCII)"},  {"1", " (ANSI)"},  {"2", "  (AVT)"},
               {"3", "  (AVT)"},  {"2x", "  (AVT)"}, {"10", "       "},
               {"01", "       "}, {"", "       "},   {"\xfe", "  (AVT)"}};
  for (const Case& c : cases) {
    EXPECT_EQ(MakeDoorTables(Caller(c.emulation), kPlainDos).S(24).substr(65, 7), c.tag)
        << '"' << c.emulation << '"';
  }
  const char* multitaskers[] = {" (DOS)", " (WIN)", "  (DV)", "(DDOS)",
                                " (PCM)", "(OS/2)", " (DOS)"};
  for (int16_t kind = 0; kind <= 6; ++kind) {
    std::string title = MakeDoorTables(Caller("1"), kind).S(24);
    EXPECT_EQ(title.substr(73, 6), multitaskers[kind]) << kind;
    EXPECT_EQ(title[79], ' ');
  }
}

TEST(DoorTables, HoldEveryValueTheKitReads) {
  DoorTables t = MakeDoorTables(
      {"Mary-Ann O'Brien", "Nowhere", "0 BAUD,N,8,1", "0", "2", "180", "0"}, kPlainDos);
  EXPECT_EQ(t.S(1), "\f\r\n\r\nSysop Chat Mode Entered...");
  EXPECT_EQ(t.S(2), "\xfe ESC to End Chat Mode\r\n");
  EXPECT_EQ(t.S(4), "");
  EXPECT_EQ(t.S(5), "");
  EXPECT_EQ(t.S(7), "\r\n\r\n**** Warning - User inactivity timeout in 30 seconds.");
  EXPECT_EQ(t.S(17), "  Returning to BBS...");
  EXPECT_EQ(t.S(18), "Exceeded  ");
  EXPECT_EQ(t.S(19), "\r\n\r\n**** Time Limit Exceeded. Call Back Tomorrow ****\r\n\r\n");
  EXPECT_EQ(t.S(20), "More Y/N ? ");
  EXPECT_EQ(t.S(23), std::string(12, '\b'));
  EXPECT_EQ(t.S(25), " Paused   ");
  EXPECT_EQ(t.S(27), "Sysop DOS Shell Function:\r\n\r\nType EXIT to return to door");
  EXPECT_EQ(t.S(30), "Mary-Ann O'Brien");
  EXPECT_EQ(t.S(31), "Nowhere");
  EXPECT_EQ(t.S(32), "0 BAUD,N,8,1");
  EXPECT_EQ(t.S(33), "0");
  EXPECT_EQ(t.S(34), "2");
  EXPECT_EQ(t.S(35), "180");
  EXPECT_EQ(t.S(36), "Local Mode");
  EXPECT_EQ(t.S(37), " min. ");
  const int16_t settings[] = {55, 15, 999, 18, 72, 23, 1, 27, 1, 0,
                              5,  1,  120, 1,  0,  0,  1, 42, 1, 1};
  for (int n = 1; n <= 20; ++n) EXPECT_EQ(t.N(n), settings[n - 1]) << "DoorSettings(" << n << ")";
  for (int n = 1; n <= 37; ++n) {
    if (n == 4 || n == 5) continue;
    EXPECT_FALSE(t.S(n).empty()) << "DoorStrings(" << n << ")";
  }
}

// The door kit's tests open their sessions with tables of their own making:
// they are the ones the program hands over, for every kind of caller.
TEST(DoorTables, AreTheOnesTheKitsTestsRunOn) {
  const testing::TestCaller callers[] = {
      {},
      {.emulation = "0"},
      {.emulation = "2"},
      {.emulation = ""},
      {.emulation = "10"},
      {.port = "0", .minutes = "3", .name = "Mary-Ann O'Brien", .baud = "0 BAUD,N,8,1"}};
  for (const testing::TestCaller& c : callers) {
    CallerInfo info{c.name, c.port == "0" ? "Nowhere" : "", c.baud, c.port, c.emulation, c.minutes,
                    "1"};
    const DoorTables program = MakeDoorTables(info, kPlainDos);
    const DoorTables kit = testing::ProgramTables(c);
    for (int n = 1; n <= 37; ++n) {
      EXPECT_EQ(kit.S(n), program.S(n)) << "DoorStrings(" << n << "), emulation " << c.emulation;
    }
    EXPECT_EQ(kit.settings, program.settings) << "emulation " << c.emulation;
  }
}

// Standard input and output put on a descriptor for a moment.
class StdioOn {
 public:
  explicit StdioOn(int fd) : in_(dup(0)), out_(dup(1)) {
    dup2(fd, 0);
    dup2(fd, 1);
  }
  ~StdioOn() {
    dup2(in_, 0);
    dup2(out_, 1);
    close(in_);
    close(out_);
  }

 private:
  int in_, out_;
};

class Door32Line : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    ASSERT_EQ(openpty(&pty_master, &pty_slave, nullptr, nullptr, nullptr), 0);
  }
  void TearDown() override {
    for (int fd : {sockets[0], sockets[1], pty_master, pty_slave}) close(fd);
  }
  DropFile Door32(int16_t type, int32_t handle) {
    DropFile drop;
    drop.BbsType = kDoor32Sys;
    drop.comm_type = type;
    drop.comm_handle = handle;
    drop.info.PortText = type == 0 ? "0" : "1";
    return drop;
  }

  int sockets[2] = {-1, -1};
  int pty_master = -1, pty_slave = -1;
};

TEST_F(Door32Line, AnOpenHandleIsTheCallersLine) {
  struct Case {
    int16_t type;
    int handle;
    bool telnet;
  } cases[] = {{2, sockets[0], true}, {1, sockets[0], false}, {2, pty_slave, false}};
  for (const Case& c : cases) {
    DropFile drop = Door32(c.type, c.handle);
    LineSettings line;
    ChooseDoor32Line(drop, line);
    EXPECT_EQ(line.connection_in, c.handle);
    EXPECT_EQ(line.connection_out, c.handle);
    EXPECT_EQ(line.telnet, c.telnet);
    EXPECT_EQ(drop.info.PortText, "1");
  }
}

TEST_F(Door32Line, WithoutAUsableHandleTheLineIsStandardInputAndOutput) {
  DropFile on_stdio = Door32(2, -1), closed_handle = Door32(2, 999), nothing = Door32(2, -1);
  LineSettings a, b, c;
  {
    StdioOn stdio(sockets[0]);
    ChooseDoor32Line(on_stdio, a);
    ChooseDoor32Line(closed_handle, b);
  }
  int devnull = open("/dev/null", O_RDWR);
  {
    StdioOn stdio(devnull);
    ChooseDoor32Line(nothing, c);
  }
  close(devnull);
  EXPECT_EQ(a.connection_in, 0);
  EXPECT_EQ(a.connection_out, 1);
  EXPECT_FALSE(a.telnet);
  EXPECT_EQ(on_stdio.info.PortText, "1");
  EXPECT_EQ(b.connection_in, 0);
  EXPECT_EQ(closed_handle.info.PortText, "1");
  // Nothing reaches the caller: a local session, never the serial devices.
  EXPECT_EQ(c.connection_in, 0);
  EXPECT_EQ(nothing.info.PortText, "0");
}

TEST_F(Door32Line, ALocalCommTypeWithASocketIsTheCallersLineWithoutTelnet) {
  DropFile drop = Door32(0, sockets[0]);
  LineSettings line;
  ChooseDoor32Line(drop, line);
  EXPECT_EQ(line.connection_in, sockets[0]);
  EXPECT_EQ(line.connection_out, sockets[0]);
  EXPECT_FALSE(line.telnet);
  EXPECT_EQ(drop.info.PortText, "1");
}

TEST_F(Door32Line, ALocalCommTypeIsLocalUnlessTheEnvironmentGivesALine) {
  DropFile drop = Door32(0, pty_slave);  // a terminal: the sysop's own on a local logon
  LineSettings line;
  ChooseDoor32Line(drop, line);
  EXPECT_EQ(line.connection_in, -1);
  EXPECT_EQ(drop.info.PortText, "0");

  drop = Door32(0, -1);
  line.connection_set = true;  // ZK_FOSSIL=fd:N
  line.connection_in = line.connection_out = sockets[1];
  ChooseDoor32Line(drop, line);
  EXPECT_EQ(line.connection_in, sockets[1]);
  EXPECT_EQ(drop.info.PortText, "1");
}

TEST_F(Door32Line, AConnectionSetBySysopStays) {
  DropFile drop = Door32(2, sockets[0]);
  LineSettings line;
  line.connection_set = true;  // ZK_FOSSIL=none
  ChooseDoor32Line(drop, line);
  EXPECT_EQ(line.connection_in, -1);
  EXPECT_EQ(drop.info.PortText, "0");
}

TEST_F(Door32Line, OtherKindsAreLeftAlone) {
  DropFile drop = Door32(2, sockets[0]);
  drop.BbsType = 2;
  LineSettings line;
  ChooseDoor32Line(drop, line);
  EXPECT_EQ(line.connection_in, -1);
  EXPECT_EQ(drop.info.PortText, "1");
}

// A whole run of the program on the simulated machine and line, in a work
// directory with a four-node configuration and a template.
class Session : public ::testing::Test {
 protected:
  static constexpr uint32_t kMorning = 18 * 36000;

  void SetUp() override {
    mkdir("sem", 0755);
    WriteFile("ZK.CFG", work.path() + "/sem\r\n4\r\n");
    WriteFile("ZARNIKT.ANS", "T1\r\nT2\r\nT3 \r\nT4\r\nT5\r\nT6\r\n");
    WriteFile("ZARNIKT.ASC", "plain\r\n");
  }
  // A DOOR.SYS caller on node 2 (ANSI), or local mode.
  DropFile Remote(const std::string& name = "JADE WILLOWS") {
    DropFile drop;
    drop.BbsType = 2;
    drop.DropFileRead = true;
    drop.info = {name, "", "38400 Baud", "1", "1", "60", "2"};
    return drop;
  }
  DropFile Local() { return ReadDropFile(""); }
  int Run(const DropFile& drop) {
    port.set_fossil_present(true);
    Reporter reports("ZK120LI", {work.path() + "/zk.log", true});
    return RunSession(drop, machine, port, {"ZK120LI", kLogon}, reports, configure);
  }
  std::string Alert(const std::string& line3) {
    return "T1\r\nT2\r\nT3 " + line3 + "\r\nT4\r\nT5\r\nT6\r\n";
  }

  // The reports of the run: the log file's lines without their time stamps.
  std::vector<std::string> Reports() {
    std::vector<std::string> lines;
    std::string log = FileExists("zk.log") ? ReadFile("zk.log") : "";
    for (size_t start = 0; start < log.size();) {
      size_t end = log.find('\n', start);
      std::string line = log.substr(start, end - start);
      lines.push_back(line.substr(line.find("]: ") + 3));
      start = end + 1;
    }
    return lines;
  }

  WorkDir work;
  bool configure = false;
  SimPlatform sim{kMorning};
  Machine machine{sim};
  std::shared_ptr<LoopbackLine> line = std::make_shared<LoopbackLine>();
  SerialPort port{LoopbackDrivers(line)};
};

TEST_F(Session, ACallerSeesOnlyAClearedScreenWhileTheOtherNodesAreAlerted) {
  EXPECT_EQ(Run(Remote("mary-ann o'brien")), 0);
  EXPECT_EQ(line->sent, "\x1b[0m\x1b[2J\x1b[0m\x1b[2J\x1b[0m");
  EXPECT_EQ(line->closes, 1);
  EXPECT_EQ(ListDir("sem"), (std::vector<std::string>{"NODE1.RA", "NODE3.RA", "NODE4.RA"}));
  EXPECT_EQ(ReadFile("sem/NODE4.RA"), Alert("Mary-Ann O'Brien has just logged into Node 2"));
  EXPECT_NE(RowText(sim.screen(), 25).find("Returning to BBS..."), std::string::npos);
}

TEST_F(Session, LocalModeAlertsEveryNodeAsUnknownOnNodeZero) {
  EXPECT_EQ(Run(Local()), 0);
  EXPECT_EQ(line->opens, 0);
  EXPECT_EQ(ListDir("sem").size(), 4u);
  EXPECT_EQ(ReadFile("sem/NODE1.RA"), Alert("Unknown has just logged into Node 0"));
}

TEST_F(Session, AMissingTemplateIsShownForTenSecondsAndPostsNothing) {
  unlink("ZARNIKT.ASC");
  uint64_t before = sim.elapsed();
  EXPECT_EQ(Run(Remote()), 0);
  EXPECT_GE(sim.elapsed() - before, 181u);
  EXPECT_NE(line->sent.find("ZARNIKT.ANS/ASC IS MISSING. CONTACT PROGRAMMER!\r\n"),
            std::string::npos);
  EXPECT_TRUE(ListDir("sem").empty());
  EXPECT_FALSE(FileExists("ZARNIKT.ASC"));
}

// The pause is for whoever can read the message: the sysop at the local
// screen, or the caller on the line. With neither, the run ends at once.
TEST_F(Session, TheTemplatePauseWaitsOnlyWhenSomeoneCanReadTheMessage) {
  struct Case {
    const char* name;
    bool terminal;
    bool remote;
    const char* open_failure;  // the caller's line would not open
    uint64_t pause;
  } cases[] = {
      {"sysop's screen, local session", true, false, "", 182},
      {"caller's line, no local screen", false, true, "", 182},
      {"sysop's screen, line that would not open", true, true, "no such device", 182},
      {"local session, no local screen", false, false, "", 0},
      {"line that would not open, no local screen", false, true, "no such device", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink("ZARNIKT.ASC");
    sim.set_terminal(c.terminal);
    line->open_failure = c.open_failure;
    line->sent.clear();
    const uint64_t before = sim.elapsed();
    EXPECT_EQ(Run(c.remote ? Remote() : Local()), 0);
    const uint64_t took = sim.elapsed() - before;
    if (c.pause != 0) {
      EXPECT_GE(took, c.pause - 1);
    } else {
      EXPECT_LT(took, 2u);
    }
    const bool on_line = c.remote && !*c.open_failure;
    EXPECT_EQ(
        line->sent.find("ZARNIKT.ANS/ASC IS MISSING. CONTACT PROGRAMMER!\r\n") != std::string::npos,
        on_line);
    EXPECT_TRUE(ListDir("sem").empty());
  }
}

TEST_F(Session, AShortTemplateIsInvalidAndPostsNothing) {
  WriteFile("ZARNIKT.ANS", "T1\r\nT2\r\nT3\r\nT4\r\nT5\r\n");
  EXPECT_EQ(Run(Remote()), 0);
  EXPECT_NE(line->sent.find("ZARNIKT.ANS/ASC IS INVALID OR CORRUPTED. CONTACT PROGRAMMER!\r\n"),
            std::string::npos);
  EXPECT_TRUE(ListDir("sem").empty());
}

TEST_F(Session, AFailedNodeClosesTheSessionAndIsThrownOn) {
  mkdir("sem/NODE3.RA", 0755);
  EXPECT_THROW(Run(Remote()), IoError);
  EXPECT_EQ(line->closes, 1);
  EXPECT_EQ(line->sent.substr(line->sent.size() - 4), "\x1b[0m");
  EXPECT_EQ(ReadFile("sem/NODE1.RA"), Alert("Jade Willows has just logged into Node 2"));
  EXPECT_FALSE(FileExists("sem/NODE4.RA"));
}

TEST_F(Session, WithoutAConfigurationTheSysopAnswersTwoQuestions) {
  WriteFile("ZK.CFG", "only one line\r\n");
  sim.PushText("sem\r4\r");
  EXPECT_EQ(Run(Local()), 0);
  EXPECT_EQ(ReadFile("ZK.CFG"), "sem\r\n4\r\n");
  EXPECT_TRUE(ListDir("sem").empty());  // a run that configures posts nothing
}

TEST_F(Session, OnlyTheSysopCanAnswerTheQuestionsOfACallersSession) {
  unlink("ZK.CFG");
  std::filesystem::create_directories("C:/RA/SEM");  // where C:\RA\SEM is on this system
  line->Type("/tmp/evil\r9\r");
  sim.At(kMorning + 100, [&] { sim.PushText("C:\\RA\\SEM\r4\r"); });
  EXPECT_EQ(Run(Remote()), 0);
  EXPECT_EQ(ReadFile("ZK.CFG"), "C:\\RA\\SEM\r\n4\r\n");
  // The caller sees the screens, the sysop's typing included.
  EXPECT_NE(line->sent.find("Zarnik Version 1.20 - Internal Configuration Program.\r\n\r\n"
                            "Path To Semaphore Directory: "),
            std::string::npos);
  EXPECT_NE(line->sent.find("C:\\RA\\SEM"), std::string::npos);
  EXPECT_EQ(line->sent.find("evil"), std::string::npos);
}

TEST_F(Session, ASessionEndedDuringTheQuestionsWritesNoConfiguration) {
  unlink("ZK.CFG");
  sim.PushText("sem\r");       // the second answer never comes
  EXPECT_EQ(Run(Local()), 0);  // the inactivity limit ends it
  EXPECT_FALSE(FileExists("ZK.CFG"));
  EXPECT_EQ(Reports(), std::vector<std::string>{
                           "the configuration program ended before both questions were "
                           "answered; no " + work.path() + "/ZK.CFG was written"});
}

// Alt+X leaves the questions at once; the screen is gone then, so the report
// says that the old ZK.CFG is still the one in force.
TEST_F(Session, AltXInTheQuestionsSaysTheOldConfigurationWasKept) {
  configure = true;
  const std::string old = ReadFile("ZK.CFG");
  sim.PushText("other");
  sim.PushKey(-45, true);  // Alt+X
  EXPECT_EQ(Run(Local()), 0);
  EXPECT_EQ(ReadFile("ZK.CFG"), old);
  EXPECT_EQ(Reports(), std::vector<std::string>{
                           "the configuration program ended before both questions were "
                           "answered; the old " + work.path() + "/ZK.CFG was kept as it was"});
}

// The field takes 50 characters: a longer answer arrives cut, and is refused
// as cut even where its first 50 characters name a directory that exists (the
// alerts would go to another directory than the one typed). A path of exactly
// 50 characters is no cut one.
TEST_F(Session, AnAnswerCutByTheFieldIsRefusedAsCutWhateverExists) {
  unlink("ZK.CFG");
  const std::string first = "a-directory-with-a-rather-long-name-for-semaphores";
  ASSERT_EQ(first.size(), 50u);
  const std::string typed = first + "/and-then-deeper";  // 66
  std::filesystem::create_directories(typed);
  const std::string unknown = std::string(49, 'n') + "o";
  sim.PushText(typed + "\r" + unknown + "\r" + first + "\r" + std::string(51, '4') + "\r4\r");
  EXPECT_EQ(Run(Remote()), 0);
  EXPECT_EQ(ReadFile("ZK.CFG"), first + "\r\n4\r\n");
  const std::string& screen = line->sent;
  EXPECT_NE(screen.find(CutPathProblem().substr(0, 70)), std::string::npos) << screen;
  EXPECT_NE(screen.find(unknown + " does not exist"), std::string::npos) << screen;
  EXPECT_NE(screen.find(CutCountProblem().substr(0, 70)), std::string::npos) << screen;
  EXPECT_EQ(CutPathProblem(),
            "The path is longer than the 50 characters the field takes, so it was cut: give a "
            "shorter path to the directory (a link to it, say, or a path relative to " +
                work.path() + "), or write it as line 1 of " + work.path() +
                "/ZK.CFG by hand.");
}

// A directory removed while the node count was asked is found gone when
// ZK.CFG is written: refused then, and asked for again.
TEST_F(Session, ADirectoryGoneBeforeTheWriteIsAskedForAgain) {
  unlink("ZK.CFG");
  mkdir("gone", 0755);
  sim.PushText("gone\r");
  sim.At(kMorning + 50, [&] {
    rmdir("gone");
    sim.PushText("4\rsem\r");
  });
  EXPECT_EQ(Run(Remote()), 0);
  EXPECT_EQ(ReadFile("ZK.CFG"), "sem\r\n4\r\n");
  EXPECT_NE(line->sent
                .find("gone does not exist: give a directory that exists and may be written in."),
            std::string::npos)
      << line->sent;
  EXPECT_EQ(Reports(), std::vector<std::string>{"ZK.CFG written in " + work.path() +
                                                ": semaphore directory sem, 4 nodes"});
}

// Keys arrive in code page 437 (an é typed in UTF-8 is 130); the directory
// is checked and written as the system spells it, and the alerts reach it.
TEST_F(Session, ADirectoryWithLettersOutsideAsciiWorksEndToEnd) {
  unlink("ZK.CFG");
  const std::string utf8 = "s\xc3\xa9m";
  mkdir(utf8.c_str(), 0755);
  sim.PushText("s\x82m\r4\r");
  EXPECT_EQ(Run(Remote()), 0);
  EXPECT_EQ(ReadFile("ZK.CFG"), utf8 + "\r\n4\r\n");
  EXPECT_EQ(Reports(), std::vector<std::string>{"ZK.CFG written in " + work.path() +
                                                ": semaphore directory " + utf8 + ", 4 nodes"});
  EXPECT_NE(line->sent.find("semaphore directory s\x82m, 4 nodes"), std::string::npos);
  // The next run posts there.
  line->sent.clear();
  EXPECT_EQ(Run(Remote()), 0);
  EXPECT_EQ(ListDir(utf8), (std::vector<std::string>{"NODE1.RA", "NODE3.RA", "NODE4.RA"}));
}

// Each problem the caller's screen names only in the fixed message reaches
// the sysop as one report with the file's full path and what to do; what the
// caller sees stays the same.
TEST_F(Session, ProblemsTheCallerSeesAreReportedWithTheFileAndWhatToDo) {
  const std::string cfg = work.path() + "/ZK.CFG";
  const std::string missing = "ZARNIKT.ANS/ASC IS MISSING. CONTACT PROGRAMMER!\r\n";
  const std::string invalid = "ZARNIKT.ANS/ASC IS INVALID OR CORRUPTED. CONTACT PROGRAMMER!\r\n";
  const std::string put_template =
      "; no node was alerted: put a ZARNIKT.ANS of six lines and a "
      "ZARNIKT.ASC that is not empty in " +
      work.path();
  const std::string configure =
      "run ZK120LI --config in a terminal in " + work.path() + " to write it again";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string shown;  // to the caller, "" for nothing but the cleared screens
    std::string report;
    const char* left_empty = nullptr;  // a template the run finds empty and leaves so
  } cases[] = {
      {"no ASC", [] { unlink("ZARNIKT.ASC"); }, missing,
       work.path() + "/ZARNIKT.ASC does not exist" + put_template},
      {"empty ASC", [] { WriteFile("ZARNIKT.ASC", ""); }, missing,
       work.path() + "/ZARNIKT.ASC is empty" + put_template, "ZARNIKT.ASC"},
      {"empty ANS", [] { WriteFile("ZARNIKT.ANS", ""); }, missing,
       work.path() + "/ZARNIKT.ANS is empty" + put_template, "ZARNIKT.ANS"},
      {"short ANS",
       [] {
         unlink("ZARNIKT.ANS");
         WriteFile("zarnikt.ans", "T1\r\nT2\r\nT3\r\nT4\r\nT5\r\n");
       },
       invalid, work.path() + "/zarnikt.ans has 5 lines, an alert template needs 6" + put_template},
      {"count four", [&] { WriteFile("ZK.CFG", work.path() + "/sem\r\nfour\r\n"); }, "",
       cfg +
           ": line 2, \"four\", is not a number of nodes from 1 to 32767, so no node was "
           "alerted; " +
           configure},
      {"count 0", [&] { WriteFile("ZK.CFG", work.path() + "/sem\r\n0\r\n"); }, "",
       cfg +
           ": line 2, \"0\", is not a number of nodes from 1 to 32767, so no node was "
           "alerted; " +
           configure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all("sem");
    unlink("zarnikt.ans");
    SetUp();
    c.arrange();
    unlink("zk.log");
    line->sent.clear();
    EXPECT_EQ(Run(Remote()), 0);
    EXPECT_EQ(Reports(), std::vector<std::string>{c.report});
    if (c.shown.empty()) {
      EXPECT_EQ(line->sent, "\x1b[0m\x1b[2J\x1b[0m\x1b[2J\x1b[0m");
    } else {
      EXPECT_NE(line->sent.find(c.shown), std::string::npos) << line->sent;
    }
    EXPECT_TRUE(ListDir("sem").empty());
    // The run neither removes an empty template nor makes a missing one.
    EXPECT_EQ(FileExists("ZARNIKT.ASC"), std::string(c.name) != "no ASC");
    if (c.left_empty) {
      EXPECT_EQ(ReadFile(c.left_empty), "");
    }
  }
}

TEST_F(Session, AFailedSemaphoreDirectorySaysWhatToDo) {
  WriteFile("ZK.CFG", "nosuch\r\n4\r\n");
  try {
    Run(Remote());
    ADD_FAILURE() << "no failure";
  } catch (const IoError& e) {
    EXPECT_EQ(
        std::string(e.what()),
        "cannot append to " + work.path() +
            "/nosuch/NODE1.RA: No such file or directory; "
            "the semaphore directory nosuch that ZK.CFG names does not exist: make it one the "
            "BBS's user may write in, or run ZK120LI --config in a terminal in " +
            work.path() + " to write it again");
  }
}

// Every answer that cannot work is refused on the next line and asked again;
// the prompts stay as they are, and ZK.CFG says what was accepted.
TEST_F(Session, TheConfigurationProgramAsksAgainUntilTheAnswersCanWork) {
  unlink("ZK.CFG");
  WriteFile("afile", "x");
  sim.PushText(
      "\x03\r"
      "nosuch\r"
      "afile\r"
      "\r"
      "SEM\r"  // case-blind: sem
      "four\r"
      "0\r"
      "32768\r"
      "4\x03\r"
      " 4 \r");
  EXPECT_EQ(Run(Remote()), 0);
  EXPECT_EQ(ReadFile("ZK.CFG"), "SEM\r\n 4 \r\n");
  const std::string dir = "Path To Semaphore Directory: ";
  const std::string count = "Total Number Of Lines/Nodes: ";
  const std::string field = "\x1b[1;33;44m" + std::string(50, ' ') + "\x1b[50D";
  std::string shown = line->sent;
  const std::string expected[] = {
      "That holds control characters: type the path of a directory.",
      "nosuch does not exist: give a directory that exists and may be written in.",
      "afile is not a directory: give a directory that exists and may be written in.",
      "A directory is needed here: type its path.",
      "\"four\" is not a whole number from 1 to 32767: type the number of nodes.",
      "\"0\" is not a whole number from 1 to 32767: type the number of nodes.",
      "\"32768\" is not a whole number from 1 to 32767: type the number of nodes.",
      "That holds control characters: type a whole number from 1 to 32767.",
      "ZK.CFG written in " + work.path() + ": semaphore directory SEM, 4 nodes",
  };
  size_t pos = 0;
  for (const std::string& e : expected) {
    size_t at = shown.find("\r\n" + e + "\r\n", pos);
    ASSERT_NE(at, std::string::npos) << e << " after byte " << pos << " of " << shown;
    pos = at + e.size();
  }
  // Each refusal is followed by its question again, byte for byte.
  size_t dir_prompts = 0, count_prompts = 0;
  for (size_t at = 0; (at = shown.find(dir, at)) != std::string::npos; at += dir.size())
    ++dir_prompts;
  for (size_t at = 0; (at = shown.find(count, at)) != std::string::npos; at += count.size()) {
    ++count_prompts;
  }
  EXPECT_EQ(dir_prompts, 5u);
  EXPECT_EQ(count_prompts, 5u);
  EXPECT_EQ(Reports(), std::vector<std::string>{"ZK.CFG written in " + work.path() +
                                                ": semaphore directory SEM, 4 nodes"});
}

TEST_F(Session, ConfigureRunsTheQuestionsEvenWithAUsableZkCfg) {
  configure = true;
  mkdir("other", 0755);
  sim.PushText("other\r1\r");
  EXPECT_EQ(Run(Local()), 0);
  EXPECT_EQ(ReadFile("ZK.CFG"), "other\r\n1\r\n");
  EXPECT_TRUE(ListDir("sem").empty());
  EXPECT_EQ(Reports(), std::vector<std::string>{"ZK.CFG written in " + work.path() +
                                                ": semaphore directory other, 1 node"});
}

TEST(ConfigAnswers, EachAnswerThatCannotWorkHasItsReason) {
  WorkDir work;
  mkdir("sem", 0755);
  mkdir("locked", 0555);
  WriteFile("file", "x");
  struct Case {
    std::string answer;
    bool accepted;
  } dirs[] = {{"sem", true},     {"SEM", true},      {"./sem", true},   {work.path(), true},
              {"", false},       {"   ", false},     {"nosuch", false}, {"file", false},
              {"file/x", false}, {"se\x03m", false}, {"sem\x7f", false}};
  for (const Case& c : dirs) {
    EXPECT_EQ(SemaphoreDirProblem(c.answer).empty(), c.accepted) << '"' << c.answer << '"';
  }
  // Root writes anywhere; the sysop's user may not write in a 0555 directory.
  EXPECT_EQ(testing::RunUnprivileged([] {
              return SemaphoreDirProblem("locked") ==
                             "locked may not be written by this user: give a directory that "
                             "exists and may be written in."
                         ? 0
                         : 1;
            }),
            0);
  struct Count {
    std::string answer;
    int nodes;  // 0: refused
  } counts[] = {{"4", 4},      {" 4 ", 4}, {"04", 4},    {"1", 1},    {"32767", 32767},
                {"0", 0},      {"-3", 0},  {"4.5", 0},   {"four", 0}, {"32768", 0},
                {"999999", 0}, {"", 0},    {"4\x03", 0}, {"4 4", 0}};
  for (const Count& c : counts) {
    EXPECT_EQ(NodeCountOf(c.answer), c.nodes) << '"' << c.answer << '"';
    EXPECT_EQ(NodeCountProblem(c.answer).empty(), c.nodes > 0) << '"' << c.answer << '"';
  }
}

}  // namespace
}  // namespace zk
