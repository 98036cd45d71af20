// The built programs on a Synchronet BBS set up as the guide says, against
// the files a real Synchronet 3.22a wrote (tests/data/synchronet): ZK120LI
// as the logon event, with Synchronet's DOOR32.SYS and the caller's socket;
// ZK120LO through the logout module, run under a stand-in of Synchronet's
// JavaScript interfaces; and Synchronet's reader taking what they post.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "synchronet/colors.h"
#include "tests/reliability_support.h"
#include "synchronet/bbs_support.h"

namespace zk::testing {
namespace {

constexpr size_t kRecord = 15;

// A node.dab with one record changed: status at byte 0, user at 3 and 4.
std::string WithStatus(std::string table, int node, int status) {
  table[size_t(node - 1) * kRecord] = char(status);
  return table;
}
std::string WithUser(std::string table, int node, int user) {
  table[size_t(node - 1) * kRecord + 3] = char(user & 0xff);
  table[size_t(node - 1) * kRecord + 4] = char(user >> 8);
  return table;
}
uint16_t MiscOf(const std::string& table, int node) {
  const size_t at = size_t(node - 1) * kRecord + 7;
  return uint16_t(uint8_t(table[at]) | uint8_t(table[at + 1]) << 8);
}
std::string WithMisc(std::string table, int node, uint16_t misc) {
  table[size_t(node - 1) * kRecord + 7] = char(misc & 0xff);
  table[size_t(node - 1) * kRecord + 8] = char(misc >> 8);
  return table;
}

// Synchronet's DOOR32.SYS names the caller's socket by the descriptor it has
// in the door (21 on node 2); the tests hand it over as descriptor 3.
std::string WithHandle3(const std::string& door32) {
  const size_t first = door32.find('\n');
  const size_t second = door32.find('\n', first + 1);
  return door32.substr(0, first + 1) + "3" + door32.substr(second);
}

class SynchronetBbs : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"ctrl", "data/msgs", "node1/temp", "node2/temp"})
      std::filesystem::create_directories(sbbs / dir);
  }
  void Table(const std::string& bytes) const {
    WriteFile(sbbs / "ctrl/node.dab", bytes);
    chmod((sbbs / "ctrl/node.dab").c_str(), 0600);  // Synchronet's file mask 077
  }
  std::string Table() const { return ReadFile(sbbs / "ctrl/node.dab"); }
  std::string Msg(int node) const {
    return sbbs / ("data/msgs/n00" + std::to_string(node) + ".msg");
  }
  SynchronetReader Reader(int node) const { return {sbbs / "ctrl/node.dab", Msg(node), node}; }

  // The logon event: ZK120LI with Synchronet's DOOR32.SYS and the socket.
  DoorRun& Logon(const std::string& recorded_door32) {
    WriteFile(site / "DOOR32.SYS", WithHandle3(SynchronetRecording(recorded_door32)));
    Launch launch;
    launch.dir = site.path();
    launch.args = {site / "DOOR32.SYS"};
    launch.env = {"ZK_SYNCHRONET=" + sbbs.path()};
    launch.fd3 = caller.door();
    run_ = std::make_unique<DoorRun>(launch);
    EXPECT_TRUE(run_->Wait()) << run_->Describe();
    return *run_;
  }

  Site site{4};
  TempDir sbbs;
  CallerSocket caller;
  std::unique_ptr<DoorRun> run_;
};

// What Synchronet's writer appends for the site's template: the alert in
// Ctrl-A codes.
std::string Stored(const std::string& name, const std::string& message, const std::string& node) {
  return AnsiToCtrlA(AlertFor(name, message, node));
}

TEST_F(SynchronetBbs, TheLogonEventPostsInCtrlACodesToTheOtherCallerOnce) {
  // Recorded while the logon event ran for Jade on node 2; Rex at the main
  // menu of node 1; nodes 3 and 4 waiting for a call.
  const std::string before = SynchronetRecording("node.dab.in-logon-door");
  Table(before);
  DoorRun& run = Logon("DOOR32.SYS.node2-logon");
  EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
  EXPECT_EQ(run.Stderr(), "");

  const std::string stored = Stored("Jade Willows", kLogonMessage, "2");
  EXPECT_EQ(ReadFile(Msg(1)), stored);
  for (int node : {2, 3, 4}) EXPECT_FALSE(FileExists(Msg(node))) << node;
  EXPECT_EQ(Table(), WithMisc(before, 1, 0x0900)) << "node.dab changed beyond node 1's flag";
  EXPECT_TRUE(ListDir(site.sem()).empty()) << "NODE files were written as well";
  struct stat st;
  ASSERT_EQ(stat(Msg(1).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "not the mode Synchronet gives its files";

  // Rex's next prompt shows it, once; a plain terminal gets text only.
  SynchronetReader rex = Reader(1);
  const std::string shown = rex.AtPrompt();
  EXPECT_EQ(shown, stored);
  EXPECT_EQ(ShownOnPlainTerminal(shown).find('\x1b'), std::string::npos);
  EXPECT_NE(ShownOnPlainTerminal(shown).find("| Jade Willows has just logged into Node 2\r\n"),
            std::string::npos);
  EXPECT_EQ(rex.AtPrompt(), "");
}

// A caller's name is their own input: a Ctrl-A in it is shown as typed (^A)
// and colours nothing, while the template keeps its Ctrl-A codes.
TEST_F(SynchronetBbs, ACtrlAInTheCallersNameIsShownAsTypedNotReadAsACode) {
  Table(SynchronetRecording("node.dab.in-logon-door"));
  std::string door32 = SynchronetRecording("DOOR32.SYS.node2-logon");
  const std::string alias = "Jade Willows\n";
  const size_t at = door32.find(alias, door32.find(alias) + 1);  // line 7, after the real name
  ASSERT_NE(at, std::string::npos);
  door32.replace(at, alias.size(), "Ctl\x01rRed\n");
  WriteFile(site / "DOOR32.SYS", WithHandle3(door32));
  Launch launch;
  launch.dir = site.path();
  launch.args = {site / "DOOR32.SYS"};
  launch.env = {"ZK_SYNCHRONET=" + sbbs.path()};
  launch.fd3 = caller.door();
  DoorRun run(launch);
  ASSERT_TRUE(run.Wait()) << run.Describe();
  EXPECT_EQ(run.ExitCode(), 0) << run.Describe();

  // As the door proper-cases it: "Ctl^Arred".
  const std::string stored = ReadFile(Msg(1));
  EXPECT_EQ(stored, Stored("Ctl^Arred", kLogonMessage, "2"));
  EXPECT_EQ(stored.find("\x01r"), std::string::npos) << "the name's code reached Synchronet";
  EXPECT_NE(ShownOnPlainTerminal(stored).find("| Ctl^Arred has just logged into Node 2\r\n"),
            std::string::npos);
}

TEST_F(SynchronetBbs, AMessageOfSynchronetsOwnWaitingIsKeptAndShownBeforeTheAlert) {
  // Both at the main menu, Synchronet's own logon notice for Rex waiting.
  const std::string before = SynchronetRecording("node.dab.two-on");
  const std::string notice = SynchronetRecording("n001.msg.logon-notice");
  Table(before);
  WriteFile(Msg(1), notice);
  DoorRun& run = Logon("DOOR32.SYS.node2-logon");
  EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
  EXPECT_EQ(Table(), before) << "the flag was set already";
  EXPECT_EQ(Reader(1).AtPrompt(), notice + Stored("Jade Willows", kLogonMessage, "2"));
}

// Synchronet's own skip rules, on the recorded node tables.
TEST_F(SynchronetBbs, QuietCallersCallersWithAlertsOffAndTheSameUserElsewhereAreSkipped) {
  struct Case {
    const char* what;
    std::string table;
    const char* door32;
    std::vector<int> posted;
  } cases[] = {
      {"Rex logs on; Jade has activity alerts off",
       SynchronetRecording("node.dab.two-on-aoff"),
       "DOOR32.SYS.node1-logon",
       {}},
      {"Jade, alerts off herself, logs on: Rex is told",
       SynchronetRecording("node.dab.two-on-aoff"),
       "DOOR32.SYS.node2-logon",
       {1}},
      {"Jade logs on in quiet mode",
       WithStatus(SynchronetRecording("node.dab.in-logon-door"), 2, 4),
       "DOOR32.SYS.node2-logon",
       {}},
      {"Jade is on node 1 as well",
       WithUser(SynchronetRecording("node.dab.in-logon-door"), 1, 2),
       "DOOR32.SYS.node2-logon",
       {}},
      {"Rex on node 1 in quiet mode still gets it",
       WithStatus(SynchronetRecording("node.dab.in-logon-door"), 1, 4),
       "DOOR32.SYS.node2-logon",
       {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int node = 1; node <= 4; ++node) std::filesystem::remove(Msg(node));
    Table(c.table);
    DoorRun& run = Logon(c.door32);
    EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(run.Stderr(), "");
    for (int node = 1; node <= 4; ++node) {
      const bool posted = std::find(c.posted.begin(), c.posted.end(), node) != c.posted.end();
      EXPECT_EQ(FileExists(Msg(node)), posted) << node;
    }
  }
}

TEST_F(SynchronetBbs, AMissingNodeTableIsReportedAndNothingIsPosted) {
  DoorRun& run = Logon("DOOR32.SYS.node2-logon");
  EXPECT_EQ(run.ExitCode(), 1) << run.Describe();
  EXPECT_EQ(run.Stderr(),
            "ZK120LI: cannot open " + sbbs.path() + "/ctrl/node.dab: No such file or directory\n");
  EXPECT_TRUE(ListDir(sbbs / "data/msgs").empty());
  EXPECT_TRUE(ListDir(site.sem()).empty());
}

// The logout module, run as Synchronet runs it at a logout: after the line
// is closed, with the caller's user and node, whatever ended the call.
class SynchronetLogout : public SynchronetBbs {
 protected:
  void SetUp() override {
    SynchronetBbs::SetUp();
    for (const char* node : {"/usr/bin/node", "/usr/local/bin/node"}) {
      if (access(node, X_OK) == 0) node_ = node;
    }
    if (node_.empty()) GTEST_SKIP() << "no Node.js to run the module's stand-in of Synchronet";
    WriteFile(sbbs / "ctrl/modopts.ini",
              "[other]\ndoor_dir = /nowhere\n\n[zarnik-logout]\n"
              "door_dir = " +
                  site.path() + "\nprograms = " + std::string(ZK_BINARY_DIR) + "\n");
    // Jade has just logged off node 2 (recorded 1.5 s after), the node still
    // logging out; Rex on node 1 with Synchronet's own logoff notice waiting.
    Table(WithStatus(SynchronetRecording("node.dab.one-logged-off"), 2, 10));
    WriteFile(Msg(1), SynchronetRecording("n001.msg.logoff-notice"));
  }

  // Runs the module for Jade (user 2) on node 2; Synchronet's log lines.
  std::string RunModule(const std::string& extra_fields = "") {
    const std::string caller =
        R"({"number": 2, "name": "Jade Willows", "alias": "Jade Willows", "level": 50,)"
        R"( "timeleft": 14340, "settings": ["USER_ANSI"], "sys_status": ["SS_USERON"])" +
        extra_fields + "}";
    TempDir cwd;
    const std::string log = cwd / "log";
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Launch launch;
    launch.program = node_;
    launch.dir = cwd.path();
    launch.args = {std::string(ZK_SOURCE_DIR) + "/synchronet/standin.js",
                   std::string(ZK_SOURCE_DIR) + "/synchronet/zarnik-logout.js", sbbs.path(), "2",
                   caller};
    launch.stdout_fd = out;
    DoorRun run(launch);
    EXPECT_TRUE(run.Wait(60s)) << run.Describe();
    close(out);
    EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(run.Stderr(), "");
    EXPECT_TRUE(ListDir(sbbs / "node2/temp").empty()) << "the module left its files behind";
    return ReadFile(log);
  }

  std::string node_;
};

TEST_F(SynchronetLogout, EveryLogoutIsAnnouncedWithTheCallersNameAndNode) {
  EXPECT_EQ(RunModule(), "");
  const std::string notice = SynchronetRecording("n001.msg.logoff-notice");
  EXPECT_EQ(ReadFile(Msg(1)), notice + Stored("Jade Willows", kLogoffMessage, "2"));
  EXPECT_EQ(MiscOf(Table(), 1), 0x0900);
  EXPECT_FALSE(FileExists(Msg(2)));
  EXPECT_TRUE(ListDir(site.sem()).empty());
}

// The logoff of a caller whose name holds a Ctrl-A, through the module's
// own drop file: shown as typed there too.
TEST_F(SynchronetLogout, ACtrlAInTheCallersNameIsShownAsTyped) {
  EXPECT_EQ(RunModule(R"(, "alias": "Ctl\u0001rRed")"), "");
  const std::string notice = SynchronetRecording("n001.msg.logoff-notice");
  EXPECT_EQ(ReadFile(Msg(1)), notice + Stored("Ctl^Arred", kLogoffMessage, "2"));
}

// The settings reach the shell quoted: a directory name with a space, a
// quote and a semicolon is one directory, and nothing else is run.
TEST_F(SynchronetLogout, ADoorDirectoryWithShellCharactersInItsNameIsUsedAsIs) {
  const std::string door_dir = sbbs / "it's a; door";
  std::filesystem::create_directory(door_dir);
  for (const char* file : {"ZK.CFG", "ZARNIKT.ANS", "ZARNIKT.ASC"})
    std::filesystem::copy_file(site / file, door_dir + "/" + file);
  WriteFile(sbbs / "ctrl/modopts.ini", "[zarnik-logout]\ndoor_dir = " + door_dir +
                                           "\nprograms = " + std::string(ZK_BINARY_DIR) + "\n");
  EXPECT_EQ(RunModule(), "");
  EXPECT_EQ(ReadFile(Msg(1)), SynchronetRecording("n001.msg.logoff-notice") +
                                  Stored("Jade Willows", kLogoffMessage, "2"));
  EXPECT_FALSE(FileExists(sbbs / "it's a"));
}

TEST_F(SynchronetLogout, CallersSynchronetDoesNotAnnounceAreNotAnnounced) {
  const std::string notice = SynchronetRecording("n001.msg.logoff-notice");
  struct Case {
    const char* what;
    std::string fields;
  } cases[] = {
      {"quiet mode", R"(, "settings": ["USER_ANSI", "USER_QUIET"], "exemptions": ["UFLAG_Q"])"},
      {"a QWK network account", R"(, "restrictions": ["UFLAG_Q"])"},
      {"never through the logon", R"(, "sys_status": [])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RunModule(c.fields), "");
    EXPECT_EQ(ReadFile(Msg(1)), notice);
  }
  // Quiet mode set but not allowed to the user (no Q exemption): announced.
  EXPECT_EQ(RunModule(R"(, "settings": ["USER_QUIET"])"), "");
  EXPECT_EQ(ReadFile(Msg(1)), notice + Stored("Jade Willows", kLogoffMessage, "2"));
}

TEST_F(SynchronetLogout, WhatGoesWrongIsInSynchronetsLogAndNothingIsLeftBehind) {
  WriteFile(sbbs / "ctrl/modopts.ini", "[zarnik-logout]\nprograms = /usr/bin\n");
  EXPECT_EQ(RunModule(), "ERR Zarnik: door_dir and programs must be set in [zarnik-logout] of " +
                             sbbs.path() + "/ctrl/modopts.ini; the logoff is not announced\n");

  WriteFile(sbbs / "ctrl/modopts.ini",
            "[zarnik-logout]\ndoor_dir = " + site.path() + "\nprograms = /nowhere\n");
  EXPECT_EQ(RunModule(),
            "ERR Zarnik: /nowhere/ZK120LO does not exist (programs in "
            "[zarnik-logout] of modopts.ini); the logoff is not announced\n");

  WriteFile(sbbs / "ctrl/modopts.ini", "[zarnik-logout]\ndoor_dir = " + site.path() +
                                           "\nprograms = " + std::string(ZK_BINARY_DIR) + "\n");
  std::filesystem::remove(sbbs / "ctrl/node.dab");
  EXPECT_EQ(RunModule(), "ERR ZK120LO: cannot open " + sbbs.path() +
                             "/ctrl/node.dab: No such file or directory\n"
                             "ERR Zarnik: " +
                             std::string(ZK_BINARY_DIR) + "/ZK120LO ended with exit code 1\n");
  EXPECT_EQ(ReadFile(Msg(1)), SynchronetRecording("n001.msg.logoff-notice"));
}

// Whatever ZK.CFG's semaphore directory is (Synchronet does not use it),
// a report about Synchronet's files names Synchronet's directories.
TEST_F(SynchronetBbs, ReportsNameSynchronetsDirectoriesNotTheSemaphoreDirectory) {
  std::filesystem::remove_all(site.sem());
  Table(SynchronetRecording("node.dab.in-logon-door"));
  struct Case {
    const char* name;
    std::function<void()> break_it;
    std::string says;
  };
  const Case cases[] = {
      {"NoMsgsDirectory", [&] { std::filesystem::remove_all(sbbs / "data/msgs"); },
       "Synchronet's message directory " + sbbs.path() + "/data/msgs does not exist"},
      {"NoNodeTable", [&] { std::filesystem::remove(sbbs / "ctrl/node.dab"); },
       "cannot open " + sbbs.path() + "/ctrl/node.dab: No such file or directory"},
      {"NoCtrlDirectory", [&] { std::filesystem::remove_all(sbbs / "ctrl"); },
       "Synchronet's control directory " + sbbs.path() + "/ctrl does not exist"},
  };
  for (const Case& c : cases) {
    c.break_it();
    DoorRun& run = Logon("DOOR32.SYS.node2-logon");
    EXPECT_EQ(run.ExitCode(), 1) << c.name << ": " << run.Describe();
    EXPECT_NE(run.Stderr().find(c.says), std::string::npos) << c.name << ": " << run.Stderr();
    EXPECT_EQ(run.Stderr().find("semaphore"), std::string::npos) << c.name << ": " << run.Stderr();
  }
}

}  // namespace
}  // namespace zk::testing
