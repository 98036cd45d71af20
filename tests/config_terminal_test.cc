// The configuration program on a terminal that goes away before both
// questions are answered: a pseudo-terminal named by ZK_CONSOLE (not the
// program's controlling terminal, so no SIGHUP comes) whose other end is
// closed, as when the tmux server or the sysop's terminal window is gone.
// The run ends at once with a report, and ZK.CFG stays as it was. And a
// semaphore directory whose name has letters outside ASCII, typed in UTF-8 on
// the sysop's terminal, from the configuration to the posting and the take.
// And a path longer than the field, refused as cut on the sysop's terminal.
#include <gtest/gtest.h>

#include <string>

#include "tests/reliability_support.h"

namespace zk::testing {
namespace {

TEST(ConfigurationTerminal, GoneBeforeTheAnswersEndsTheRunAndKeepsZkCfg) {
  for (bool had_config : {true, false}) {
    SCOPED_TRACE(had_config ? "--config over a ZK.CFG" : "no ZK.CFG");
    Site site(3);
    const std::string config = site / "ZK.CFG";
    if (!had_config) std::filesystem::remove(config);
    const std::string before = had_config ? ReadFile(config) : "";
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    {
      int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
      winsize size{25, 80, 0, 0};
      ioctl(fd, TIOCSWINSZ, &size);
      close(fd);
    }
    Launch launch;
    launch.dir = site.path();
    launch.args = {"--config"};
    launch.env = {"ZK_CONSOLE=" + slave};
    DoorRun run(launch);
    // Wait for the first question on the screen, then close the terminal.
    std::string shown;
    fcntl(master, F_SETFL, O_NONBLOCK);
    EXPECT_TRUE(Eventually([&] {
      char buffer[4096];
      for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) shown.append(buffer, n);
      return shown.find("Path To Semaphore Directory:") != std::string::npos || !run.Running();
    }));
    ASSERT_TRUE(run.Running()) << run.Describe();
    const auto closed = Clock::now();
    close(master);

    ASSERT_TRUE(run.Wait(10s)) << "still waiting for keys " << run.Describe();
    EXPECT_LT(Clock::now() - closed, 3s);
    EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(run.Stderr(),
              "ZK120LI: the terminal of the configuration program went away before both "
              "questions were answered; " +
                  std::string(had_config ? "the old " + config + " was kept as it was"
                                         : "no " + config + " was written") +
                  "\n");
    EXPECT_EQ(had_config ? ReadFile(config) : "", before);
    EXPECT_EQ(FileExists(config), had_config);
    EXPECT_EQ(Leftovers(site.path(), {"ZK.CFG", "ZARNIKT.ANS", "ZARNIKT.ASC", "sem",
                                      "stderr.txt"}),
              std::vector<std::string>{});
  }
}

TEST(ConfigurationTerminal, ADirectoryNamedOutsideAsciiWorksFromTheQuestionsToTheTake) {
  Site site(3);
  std::filesystem::remove(site / "ZK.CFG");
  const std::string name = "s\xc3\xa9maphores";  // "sémaphores" in UTF-8, beside ZK.CFG
  const std::string dir = site / name;
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  {
    ConsolePty console;
    Launch launch;
    launch.dir = site.path();
    launch.env = {"ZK_CONSOLE=" + console.slave_path()};
    DoorRun run(launch);
    ASSERT_TRUE(Eventually([&] { return console.Showed(kFirstPrompt) || !run.Running(); }));
    console.Type(name + "\r");
    ASSERT_TRUE(Eventually([&] { return console.Showed("Lines/Nodes: ") || !run.Running(); }))
        << run.Describe();
    console.Type("3\r");
    ASSERT_TRUE(run.Wait()) << run.Describe();
    EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(ReadFile(site / "ZK.CFG"), name + "\r\n3\r\n");
    EXPECT_EQ(run.Stderr(), "ZK120LI: ZK.CFG written in " + site.path() +
                                ": semaphore directory " + name + ", 3 nodes\n");
  }
  Launch logon;
  logon.dir = site.path();
  logon.args = {site.WriteDoorSys("DOOR.SYS", "Jade", 2)};
  DoorRun posted(logon);
  ASSERT_TRUE(posted.Wait()) << posted.Describe();
  EXPECT_EQ(posted.ExitCode(), 0) << posted.Describe();
  EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"NODE1.RA", "NODE3.RA"}));

  // zk-alerts take reads the same ZK.CFG and finds node 1's alert there.
  const std::string out = site / "take.txt";
  int taken = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  Launch take;
  take.program = ZK_BINARY_DIR "/zk-alerts";
  take.dir = site.path();
  take.args = {"take", "1"};
  take.stdout_fd = taken;
  DoorRun took(take);
  ASSERT_TRUE(took.Wait()) << took.Describe();
  close(taken);
  EXPECT_EQ(took.ExitCode(), 0) << took.Describe();
  EXPECT_EQ(ReadFile(out), AlertFor("Jade", kLogonMessage, "2"));
}

// The sysop types a 66-character path whose first 50 characters name a
// directory that exists too: the field cuts it, and the cut path is refused
// rather than written into ZK.CFG (the alerts would go elsewhere than typed).
TEST(ConfigurationTerminal, APathLongerThanTheFieldIsRefusedAsCut) {
  Site site(3);
  std::filesystem::remove(site / "ZK.CFG");
  const std::string first = "semaphores-of-this-board-in-a-directory-named-long";
  ASSERT_EQ(first.size(), 50u);
  const std::string typed = first + "/nodes-one-to-32";
  ASSERT_EQ(typed.size(), 66u);
  std::filesystem::create_directories(site / typed);
  ConsolePty console;
  Launch launch;
  launch.dir = site.path();
  launch.env = {"ZK_CONSOLE=" + console.slave_path()};
  DoorRun run(launch);
  ASSERT_TRUE(Eventually([&] { return console.Showed(kFirstPrompt) || !run.Running(); }));
  // In two parts, as the console's key buffer holds 64 keys.
  console.Type(first);
  ASSERT_TRUE(Eventually([&] { return console.Showed(first) || !run.Running(); }));
  console.Type(typed.substr(50) + "\r");
  ASSERT_TRUE(Eventually([&] { return console.Showed("so it was cut") || !run.Running(); }))
      << run.Describe() << console.Output();
  EXPECT_FALSE(console.Showed("Lines/Nodes: "));
  console.Type(first + "\r");  // asked again in an empty field: this one fits
  ASSERT_TRUE(Eventually([&] { return console.Showed("Lines/Nodes: ") || !run.Running(); }))
      << run.Describe();
  console.Type("3\r");
  ASSERT_TRUE(run.Wait()) << run.Describe();
  EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
  EXPECT_EQ(ReadFile(site / "ZK.CFG"), first + "\r\n3\r\n");
}

}  // namespace
}  // namespace zk::testing
