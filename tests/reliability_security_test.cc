// What a caller, a drop file or the BBS can make the built program do, and
// what they cannot: the caller's bytes are never the sysop's keys (no
// command, no shell, no answer to the configuration prompts), paths come only
// from ZK.CFG and a node number, the drop file is only ever read, and a
// caller's name cannot send escape sequences to the sysop's terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "doorkit/door.h"
#include "tests/reliability_support.h"

namespace zk::testing {
namespace {

// Every way a terminal spells Alt+J, Alt+H, Alt+X, Alt+R and Alt+C (ESC and
// the letter, or the letter with the eighth bit), the interrupt, quit and
// suspend characters, and an answer to the prompt with a shell command in it.
const std::string kHostileBytes =
    "\x1bj\x1bJ\xea\x1bh\xe8\x1bx\xf8\x1br\xf2\x1b"
    "c\xe3\x03\x1c\x1a\x1b[24~\x1bOP"
    "/tmp/evil; touch /tmp/zk-owned\r3\r";

class CallerBytes : public ::testing::TestWithParam<bool> {  // serial line or connection
 protected:
  void SetUp() override {
    std::filesystem::remove(site / "ZK.CFG");
    WriteFile(site / "shell.sh", "#!/bin/sh\ntouch '" + site / "shell-ran" + "'\n");
    chmod((site / "shell.sh").c_str(), 0755);
    Launch launch;
    launch.dir = site.path();
    launch.console = console.slave_path();
    launch.args = {site.WriteDorinfo("EVE", "CALLER")};
    launch.env = {"SHELL=" + site / "shell.sh"};
    if (GetParam()) {
      master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
      ASSERT_TRUE(master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0);
      launch.env.push_back(std::string("ZK_COM1=") + ptsname(master_));
      slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    } else {
      launch.env.push_back("ZK_FOSSIL=fd:3");
      launch.fd3 = line.door();
    }
    run = std::make_unique<DoorRun>(launch);
  }
  void TearDown() override {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  void CallerSends(const std::string& bytes) {
    const int fd = GetParam() ? master_ : line.caller();
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  // The caller's side is read, so that the door's output never stalls.
  bool Shows(const std::string& text, std::chrono::milliseconds patience = 10s) {
    return Eventually(
        [&] {
          char buf[4096];
          while (read(GetParam() ? master_ : line.caller(), buf, sizeof buf) > 0) {
          }
          return console.Showed(text);
        },
        patience);
  }
  void ExpectNoCommandRan() {
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(run->Running()) << run->Describe();
    for (const char* text : {"Hanging Up", "DOS Shell", "shelled to DOS"}) {
      EXPECT_FALSE(console.Showed(text)) << text;
    }
    EXPECT_FALSE(FileExists(site / "shell-ran")) << "the caller started the sysop's shell";
    EXPECT_FALSE(FileExists(site / "ZK.CFG")) << "the caller answered the prompts";
    EXPECT_FALSE(FileExists("/tmp/zk-owned"));
  }

  Site site;
  ConsolePty console;
  CallerSocket line;
  int master_ = -1, slave_ = -1;
  std::unique_ptr<DoorRun> run;
};

TEST_P(CallerBytes, NeverCommandTheDoorStartAShellOrAnswerThePrompts) {
  ASSERT_TRUE(Shows(kFirstPrompt)) << run->Describe();
  CallerSends(kHostileBytes);
  ExpectNoCommandRan();
  EXPECT_FALSE(console.Showed("evil")) << "the caller's answer reached the prompt";

  // In the chat the door reads the caller's bytes, and still takes no command.
  console.Type(
      "\x1b"
      "c");
  ASSERT_TRUE(Shows("I'm the SysOp, I've come to have a chat..."));
  // Past the chat's purge of waiting input: a word the chat shows was read
  // after it. Sent again until it shows, as a purge may still eat the first.
  bool past_purge = false;
  for (int i = 0; i < 50 && !past_purge; ++i) {
    CallerSends("ready ");
    past_purge = Shows("ready", 200ms);
  }
  ASSERT_TRUE(past_purge);
  CallerSends(kHostileBytes);
  ExpectNoCommandRan();
  EXPECT_TRUE(Shows("touch /tmp/zk-owned")) << "the caller's text is only shown";

  // The same command from the sysop's keyboard does start the shell.
  console.Type("\x1bj");
  EXPECT_TRUE(Eventually([&] { return FileExists(site / "shell-ran"); }));
  ASSERT_TRUE(Shows("The Sysop has Returned from DOS, Thanks for Waiting!"));
  console.Type("\x1bh");  // and Alt+H hangs up
  ASSERT_TRUE(run->Wait(10s)) << run->Describe();
  EXPECT_EQ(run->ExitCode(), 0) << run->Describe();
  EXPECT_FALSE(FileExists(site / "ZK.CFG"));
}

INSTANTIATE_TEST_SUITE_P(Lines, CallerBytes, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Serial" : "Connection"; });

TEST(Paths, NodeFilesAreNamedByZkCfgAndANumberWhateverTheDropFileSays) {
  Site site(3);
  // A name and a node line that look like paths; an environment that tries.
  std::vector<std::string> lines(20, "1");
  lines[0] = "COM0:";
  lines[3] = "2\\..\\..\\escaped";
  lines[9] = "..\\..\\..\\escaped/../NODE9.RA";
  lines[18] = "60";
  std::string text;
  for (const std::string& l : lines) text += l + "\r\n";
  WriteFile(site / "DOOR.SYS", text);
  Launch launch;
  launch.dir = site.path();
  launch.args = {site / "DOOR.SYS"};
  launch.env = {"ZK_SEMAPHORE=/tmp", "ZK_NODES=9", "SEMAPHORE=/tmp"};
  DoorRun run(launch);
  ASSERT_TRUE(run.Wait()) << run.Describe();
  EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
  EXPECT_EQ(ListDir(site.sem()), (std::vector<std::string>{"NODE1.RA", "NODE3.RA"}));
  EXPECT_EQ(Leftovers(site.path(),
                      {"DOOR.SYS", "ZARNIKT.ANS", "ZARNIKT.ASC", "ZK.CFG", "sem", "stderr.txt"}),
            std::vector<std::string>{});
  EXPECT_FALSE(FileExists(std::filesystem::path(site.path()).parent_path() / "escaped"));
  // The name goes into the alert, and only there.
  std::string name = lines[9];
  ProperCase(name);
  EXPECT_EQ(ReadFile(site.NodeFile(1)), AlertFor(name, kLogonMessage, lines[3]));
}

// Whoever may write the semaphore directory must not choose which file the
// door appends to: a NODE file that is a symbolic link, or another name of a
// file elsewhere (ln ~/.profile sem/NODE3.RA), is refused and reported; the
// file it names stays as it was, and every other node gets its alert.
TEST(Paths, ALinkInTheSemaphoreDirectoryCannotRedirectAnAlert) {
  struct Case {
    const char* what;
    std::vector<int> linked;  // the nodes (of 4) whose file is a link
    bool hard;
  };
  const Case cases[] = {
      {"a symbolic link", {2}, false},
      {"a hard link", {2}, true},
      {"two hard links, the last node's among them", {1, 4}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Site site(4);
    const std::string target = site / "profile";
    WriteFile(target, "precious\n");
    std::string expected_err;
    for (int n : c.linked) {
      const std::string node = site.NodeFile(n);
      ASSERT_EQ(c.hard ? link(target.c_str(), node.c_str()) : symlink(target.c_str(), node.c_str()),
                0);
    }
    for (int n : c.linked) {
      expected_err += "ZK120LI: cannot append to " + site.NodeFile(n) +
                      (c.hard ? ": a hard link (the file has " +
                                    std::to_string(c.linked.size() + 1) +
                                    " names), not a file of its own\n"
                              : ": a symbolic link, not a regular file\n");
    }
    Launch launch;
    launch.dir = site.path();
    DoorRun run(launch);
    ASSERT_TRUE(run.Wait()) << run.Describe();
    EXPECT_EQ(run.ExitCode(), 1);
    EXPECT_EQ(run.Stderr(), expected_err);
    EXPECT_EQ(ReadFile(target), "precious\n");
    for (int n = 1; n <= 4; ++n) {
      if (std::find(c.linked.begin(), c.linked.end(), n) != c.linked.end()) continue;
      EXPECT_EQ(ReadFile(site.NodeFile(n)), AlertFor("Unknown", kLogonMessage, "0")) << n;
    }
  }
}

// A refused link does not hide a real failure after it: both are reported.
TEST(Paths, AFailureAfterARefusedLinkIsReportedToo) {
  Site site(3);
  const std::string target = site / "profile";
  WriteFile(target, "precious\n");
  ASSERT_EQ(link(target.c_str(), site.NodeFile(1).c_str()), 0);
  ASSERT_EQ(mkdir(site.NodeFile(2).c_str(), 0755), 0);
  Launch launch;
  launch.dir = site.path();
  DoorRun run(launch);
  ASSERT_TRUE(run.Wait()) << run.Describe();
  EXPECT_EQ(run.ExitCode(), 1);
  EXPECT_EQ(run.Stderr(), "ZK120LI: cannot append to " + site.NodeFile(1) +
                              ": a hard link (the file has 2 names), not a file of its own\n"
                              "ZK120LI: cannot append to " + site.NodeFile(2) +
                              ": Is a directory\n");
  EXPECT_EQ(ReadFile(target), "precious\n");
  EXPECT_FALSE(FileExists(site.NodeFile(3))) << "the failure ends the run";
}

TEST(DropFile, IsOnlyEverReadNeverWrittenMovedOrChanged) {
  Site site(2);
  const std::string drop = site.WriteDoorSys("DOOR.SYS", "ANN LEE", 1);
  chmod(drop.c_str(), 0444);
  struct stat before {};
  ASSERT_EQ(stat(drop.c_str(), &before), 0);
  const std::string content = ReadFile(drop);
  std::this_thread::sleep_for(20ms);  // a change would show in the times

  for (bool unprivileged : {false, true}) {
    if (unprivileged && geteuid() != 0) continue;
    if (unprivileged) {
      // Nobody owns the node's files but not the drop file, which they may
      // only read: the run must not need more.
      for (const char* name : {"", "/ZK.CFG", "/ZARNIKT.ANS", "/ZARNIKT.ASC", "/sem"}) {
        ASSERT_EQ(chown((site.path() + name).c_str(), kNobody, kNobody), 0);
      }
      for (int n = 1; n <= 2; ++n) unlink(site.NodeFile(n).c_str());
    }
    Launch launch;
    launch.dir = site.path();
    launch.args = {drop};
    launch.unprivileged = unprivileged;
    DoorRun run(launch);
    ASSERT_TRUE(run.Wait()) << run.Describe();
    EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(ReadFile(site.NodeFile(2)), AlertFor("Ann Lee", kLogonMessage, "1"));
    struct stat after {};
    ASSERT_EQ(stat(drop.c_str(), &after), 0);
    EXPECT_EQ(ReadFile(drop), content);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the drop file was replaced";
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << "the drop file was written";
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec) << "the drop file was changed";
  }
}

TEST(SysopScreen, ACallersNameCannotSendEscapeSequencesToTheSysopsTerminal) {
  Site site(2);
  std::filesystem::remove(site / "ZK.CFG");  // the prompts wait, the screen is drawn
  ConsolePty console;
  CallerSocket line;
  Launch launch;
  launch.dir = site.path();
  launch.console = console.slave_path();
  launch.args = {site.WriteDorinfo("EVE\x1b]0;PWNED\x07\x1b[2J\x1b[?1049l", "X")};
  launch.env = {"ZK_FOSSIL=fd:3"};
  launch.fd3 = line.door();
  DoorRun run(launch);
  // Shown as the PC showed those bytes, as glyphs; never sent as they are.
  EXPECT_TRUE(Eventually([&] { return console.Showed("Eve\u2190]0;pwned\u2022\u2190[2j"); }))
      << console.StatusRows();
  EXPECT_FALSE(console.Showed("\x1b]0;"));
  EXPECT_FALSE(console.Showed("\x1b[2j"));
  run.Signal(SIGHUP);
  ASSERT_TRUE(run.Wait()) << run.Describe();
  EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
}

}  // namespace
}  // namespace zk::testing
