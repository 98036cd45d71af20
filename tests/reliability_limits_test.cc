// The built programs under what a BBS machine may impose on them: a file-size
// limit set by the shell that starts them (with SIGXFSZ at its default
// action, as every shell leaves it), signals at any moment of the posting,
// and a start in the background of an interactive shell.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/reliability_support.h"

namespace zk::testing {
namespace {

// `ulimit -f` counts blocks of 1024 bytes.
constexpr size_t kBlock = 1024;

// The door as a sysop's script starts it: a shell sets the limit, then execs.
Launch UnderFileLimit(const Site& site, int blocks, const std::string& arguments) {
  Launch launch;
  launch.program = "/bin/bash";
  launch.dir = site.path();
  launch.args = {"-c", "ulimit -f " + std::to_string(blocks) + "; exec '" + kLogon + "' " +
                           arguments};
  return launch;
}

struct LimitedRun {
  ConsolePty console;  // the sysop's terminal, the door's standard input and output
  CallerPty serial;    // the caller's line
  std::string console_before = console.Settings();
  std::string serial_before = serial.Settings();

  void ExpectTerminalsRestored() {
    EXPECT_EQ(console.Settings(), console_before) << "the sysop's terminal is left changed";
    EXPECT_EQ(serial.Settings(), serial_before) << "the caller's line is left changed";
  }
};

TEST(FileSizeLimitFromTheShell, TheNodeThatDoesNotFitIsRolledBackAndReported) {
  Site site(4);
  // Two blocks, the node file a little short of them: part of an alert fits.
  const std::string nearly_full(2 * kBlock - 40, 'z');
  WriteFile(site.NodeFile(2), nearly_full);
  LimitedRun terminals;
  site.WriteDoorSys("DOOR.SYS", "JOHN DOE", 3, 1);
  Launch launch = UnderFileLimit(site, 2, "DOOR.SYS");
  launch.console = terminals.console.slave_path();
  launch.env = {"ZK_COM1=" + terminals.serial.slave_path};
  DoorRun run(launch);
  std::thread drain([&] {
    while (run.Running()) {
      terminals.serial.Drain();
      std::this_thread::sleep_for(5ms);
    }
  });
  ASSERT_TRUE(run.Wait()) << run.Describe();
  drain.join();

  EXPECT_EQ(run.ExitCode(), 1) << run.Describe();
  EXPECT_EQ(run.Stderr(), "ZK120LI: cannot append to " + site.NodeFile(2) + ": File too large\n");
  EXPECT_EQ(ReadFile(site.NodeFile(1)), AlertFor("John Doe", kLogonMessage, "3"));
  EXPECT_TRUE(ReadFile(site.NodeFile(2)) == nearly_full) << "part of an alert stayed";
  EXPECT_FALSE(FileExists(site.NodeFile(4)));
  terminals.ExpectTerminalsRestored();
}

TEST(FileSizeLimitFromTheShell, TheConfigurationProgramLeavesNoTemporaryFile) {
  Site site;
  std::filesystem::remove(site / "ZK.CFG");
  const std::vector<std::string> before = ListDir(site.path());
  LimitedRun terminals;
  // No regular file can take the report under this limit: the sysop's
  // terminal does.
  Launch launch = UnderFileLimit(site, 0, "2>&1");
  launch.console = terminals.console.slave_path();
  DoorRun run(launch);
  ASSERT_TRUE(Eventually([&] { return terminals.console.Showed(kFirstPrompt); }))
      << run.Describe();
  terminals.console.Type("sem\r");
  ASSERT_TRUE(Eventually([&] { return terminals.console.Showed("Total Number"); }));
  terminals.console.Type("4\r");
  ASSERT_TRUE(run.Wait()) << run.Describe();

  EXPECT_EQ(run.ExitCode(), 1) << run.Describe();
  EXPECT_TRUE(terminals.console.Showed("ZK120LI: cannot write " + (site / "ZK.CFG") +
                                       ": File too large\r\n"));
  EXPECT_EQ(Leftovers(site.path(), before), std::vector<std::string>{"stderr.txt"});
  terminals.ExpectTerminalsRestored();
}

// Alerts of about 300 KB (five template lines just under the 64 KiB a
// template line may hold) to many nodes: a signal that comes at a random
// moment mostly comes in the middle of a write.
TEST(SignalsWhilePosting, NoNodeFileEverHoldsPartOfAnAlert) {
  constexpr int kNodes = 200;
  const std::string big_line(60000, 'x');
  struct Outcome {
    int sig;
    bool ends_run;  // false: the signal changes nothing and every node is posted
  };
  const Outcome outcomes[] = {{SIGTERM, true},  {SIGINT, true},   {SIGQUIT, true},
                              {SIGALRM, true},  {SIGUSR1, true},  {SIGUSR2, true},
                              {SIGXCPU, true},  {SIGPROF, true},  {SIGHUP, false},
                              {SIGPIPE, false}, {SIGXFSZ, false}};
  std::mt19937 random(13);
  for (const Outcome& o : outcomes) {
    SCOPED_TRACE(SignalName(o.sig));
    Site site(kNodes);
    WriteFile(site / "ZARNIKT.ANS",
              big_line + "\r\n" + big_line + "\r\n| \r\n" + big_line + "\r\n" + big_line +
                  "\r\n" + big_line + "\r\n");
    const std::string alert = big_line + "\r\n" + big_line + "\r\n| Unknown" + kLogonMessage +
                              "0\r\n" + big_line + "\r\n" + big_line + "\r\n" + big_line +
                              "\r\n";
    ConsolePty console;
    const std::string console_before = console.Settings();
    Launch launch;
    launch.dir = site.path();
    launch.console = console.slave_path();
    DoorRun run(launch);
    ASSERT_TRUE(Eventually([&] { return FileExists(site.NodeFile(1)) || !run.Running(); }));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
    run.Signal(o.sig);
    ASSERT_TRUE(run.Wait()) << run.Describe();

    if (o.ends_run) {
      EXPECT_EQ(run.TermSignal(), o.sig) << run.Describe();
    } else {
      EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    }
    int posted = 0;
    for (int n = 1; n <= kNodes; ++n) {
      if (!FileExists(site.NodeFile(n))) continue;
      const std::string text = ReadFile(site.NodeFile(n));
      EXPECT_TRUE(text.empty() || text == alert)
          << "NODE" << n << ".RA holds " << text.size() << " bytes";
      posted += text == alert;
    }
    if (!o.ends_run) {
      EXPECT_EQ(posted, kNodes);
    }
    EXPECT_EQ(console.Settings(), console_before) << "the sysop's terminal is left raw";
  }
}

// An interactive shell with job control on a terminal: the door started with
// `&` is not in the terminal's foreground process group.
TEST(StartedInTheBackground, RunsWithoutTheTerminalAndPostsItsAlerts) {
  Site site(3);
  ConsolePty terminal;
  Launch launch;
  launch.program = "/bin/bash";
  launch.args = {"--norc", "--noprofile", "-i"};
  launch.dir = site.path();
  launch.console = terminal.slave_path();
  DoorRun shell(launch);
  terminal.Type("'" + kLogon + "' & wait $!; echo \"door-rc=$?\"\n");
  EXPECT_TRUE(Eventually([&] { return terminal.Showed("door-rc=0"); }))
      << "the door did not end by itself; status rows:\n"
      << terminal.StatusRows();
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(ReadFile(site.NodeFile(n)), AlertFor("Unknown", kLogonMessage, "0")) << n;
  }
  EXPECT_FALSE(terminal.Showed("\x1b[?1049h")) << "the door drew on the shell's terminal";
  terminal.Type("exit\n");
  EXPECT_TRUE(shell.Wait()) << shell.Describe();
}

}  // namespace
}  // namespace zk::testing
