#include "machine/report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>

#include "tests/file_test_support.h"

namespace zk {
namespace {

using testing::FileExists;
using testing::ReadFile;
using testing::WorkDir;

// Standard error into a file while fn runs; what was written there.
std::string StderrOf(const std::function<void()>& fn) {
  int file = open("stderr.txt", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int saved = dup(STDERR_FILENO);
  dup2(file, STDERR_FILENO);
  fn();
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(file);
  return ReadFile("stderr.txt");
}

TEST(Reporter, GoesToStandardErrorUnlessThatIsTheCallersLine) {
  WorkDir work;
  struct Case {
    const char* name;
    std::string log;
    bool stderr_is_line;
    std::string on_stderr;
    bool logged;
  } cases[] = {
      {"stderr only", "", false, "ZK120LI: no node was alerted\n", false},
      {"stderr and log", "zk.log", false, "ZK120LI: no node was alerted\n", true},
      {"the caller's line: the log only", "zk.log", true, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink("zk.log");
    std::string err = StderrOf([&] {
      Reporter reports("ZK120LI", {c.log, c.stderr_is_line});
      reports.Report("no node was alerted");
    });
    EXPECT_EQ(err, c.on_stderr);
    EXPECT_EQ(FileExists("zk.log"), c.logged);
    if (c.logged) {
      // The time, the program and its process number, as a log line reads.
      EXPECT_TRUE(
          std::regex_match(ReadFile("zk.log"),
                           std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ZK120LI\[)" +
                                      std::to_string(getpid()) + R"(\]: no node was alerted\n)")))
          << ReadFile("zk.log");
    }
  }
}

TEST(Reporter, KeepsEveryReportOnOneLine) {
  WorkDir work;
  std::string err = StderrOf([] {
    Reporter reports("ZK120LO", {"zk.log", false});
    reports.Report("cannot read /bbs/a\nZK120LO: forged\x1b[2J\x7f");
  });
  EXPECT_EQ(err, "ZK120LO: cannot read /bbs/a\\x0AZK120LO: forged\\x1B[2J\\x7F\n");
  std::string log = ReadFile("zk.log");
  EXPECT_EQ(log.substr(log.find("]: ") + 3),
            "cannot read /bbs/a\\x0AZK120LO: forged\\x1B[2J\\x7F\n");
}

TEST(Reporter, HeldReportsWaitForTheTerminalButTheLogHasThemAtOnce) {
  WorkDir work;
  std::string during, after;
  after = StderrOf([&] {
    Reporter reports("ZK120LI", {"zk.log", false});
    reports.Hold();  // standard error is a file here: nothing to wait for
    reports.Report("one");
    during = ReadFile("stderr.txt");
  });
  EXPECT_EQ(during, "ZK120LI: one\n");

  // On a terminal the line waits for Release.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  int saved = dup(STDERR_FILENO);
  dup2(slave, STDERR_FILENO);
  std::string logged_while_held;
  {
    Reporter reports("ZK120LI", {"zk.log", false});
    reports.Hold();
    reports.Report("two");
    logged_while_held = ReadFile("zk.log");
    fcntl(master, F_SETFL, O_NONBLOCK);
    char buffer[256];
    EXPECT_LT(read(master, buffer, sizeof buffer), 1) << "written while held";
  }  // released here
  dup2(saved, STDERR_FILENO);
  close(saved);
  char buffer[256];
  ssize_t n = read(master, buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, n > 0 ? size_t(n) : 0), "ZK120LI: two\r\n");
  EXPECT_NE(logged_while_held.find("]: two\n"), std::string::npos);
  close(slave);
  close(master);
}

TEST(Reporter, ALogThatCannotBeOpenedIsSaidAndTheReportStillGoesOut) {
  WorkDir work;
  std::string err = StderrOf([] {
    Reporter reports("ZK120LI", {"nosuch/zk.log", false});
    reports.Report("no node was alerted");
  });
  EXPECT_EQ(err,
            "ZK120LI: cannot append to the ZK_LOG file nosuch/zk.log: No such file or directory\n"
            "ZK120LI: no node was alerted\n");
}

TEST(SameFile, TellsTheSameTerminalOrSocketFromAnother) {
  int pair[2], other[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
  int copy = dup(pair[0]);
  EXPECT_TRUE(SameFile(pair[0], copy));
  EXPECT_FALSE(SameFile(pair[0], pair[1]));
  EXPECT_FALSE(SameFile(pair[0], other[0]));
  EXPECT_FALSE(SameFile(pair[0], -1));
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  grantpt(master);
  unlockpt(master);
  // A terminal opened twice is still the same terminal.
  int a = open(ptsname(master), O_RDWR | O_NOCTTY), b = open(ptsname(master), O_RDWR | O_NOCTTY);
  EXPECT_TRUE(SameFile(a, b));
  EXPECT_FALSE(SameFile(a, master));
  for (int fd : {pair[0], pair[1], other[0], other[1], copy, master, a, b}) close(fd);
}

}  // namespace
}  // namespace zk
