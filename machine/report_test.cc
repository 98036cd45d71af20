#include "machine/report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>

#include "machine/signals.h"
#include "tests/file_test_support.h"

namespace zk {
namespace {

using testing::FileExists;
using testing::ReadFile;
using testing::WorkDir;
using testing::WriteFile;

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
  struct Case {
    const char* name;
    std::string message, shown;
  } cases[] = {
      {"C0 controls and DEL", "cannot read /bbs/a\nZK120LO: forged\x1b[2J\x7f",
       "cannot read /bbs/a\\x0AZK120LO: forged\\x1B[2J\\x7F"},
      // Line ends to a log reader: NEL, LINE SEPARATOR, PARAGRAPH SEPARATOR.
      {"NEL in UTF-8", "a\xc2\x85" "b", "a\\xC2\\x85b"},
      {"line separator", "a\xe2\x80\xa8" "b", "a\\xE2\\x80\\xA8b"},
      {"paragraph separator", "a\xe2\x80\xa9" "b", "a\\xE2\\x80\\xA9b"},
      // CSI, which a terminal takes as ESC [.
      {"CSI in UTF-8", "a\xc2\x9b" "2Jb", "a\\xC2\\x9B2Jb"},
      {"CSI and NEL as single bytes", "a\x9b" "2J\x85" "b", "a\\x9B2J\\x85b"},
      // Letters stay, whatever their bytes: UTF-8 (\x9a and \xa9 inside
      // them are no controls) and the bytes of another code page.
      {"UTF-8 letters", "/bbs/s\xc3\xa9m/\xc5\x9a\xe2\x82\xac", "/bbs/s\xc3\xa9m/\xc5\x9a\xe2\x82\xac"},
      {"a CP437 letter above the C1 range", "Jos\xe9", "Jos\xe9"},
      {"a sequence cut short", "a\xe2\x80", "a\xe2\\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink("zk.log");
    std::string err = StderrOf([&] {
      Reporter reports("ZK120LO", {"zk.log", false});
      reports.Report(c.message);
    });
    EXPECT_EQ(err, "ZK120LO: " + c.shown + "\n");
    std::string log = ReadFile("zk.log");
    EXPECT_EQ(log.substr(log.find("]: ") + 3), c.shown + "\n");
  }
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

// A regular file, a terminal, a FIFO someone reads and /dev/null are a log.
// Anything else is refused at once, without waiting (a FIFO nobody reads
// would hold the run for ever) and without following a link; the report goes
// where it goes without ZK_LOG, after a line that says why.
TEST(Reporter, ALogThatIsNoneOfWhatALogMayBeIsRefusedAtOnce) {
  WorkDir work;
  WriteFile("target.txt", "");
  ASSERT_EQ(symlink("target.txt", "link.log"), 0);
  ASSERT_EQ(symlink("nosuch.txt", "dangling.log"), 0);
  ASSERT_EQ(mkfifo("fifo.log", 0644), 0);
  mkdir("dir.log", 0755);
  struct Case {
    const char* path;
    const char* why;
  } cases[] = {
      {"fifo.log", "it is a FIFO that nobody reads"},
      {"link.log", "it is a symbolic link, which is not followed"},
      {"dangling.log", "it is a symbolic link, which is not followed"},
      {"dir.log", "it is a directory, not a regular file, a terminal, a FIFO or /dev/null"},
      {"/dev/full", "it is a device, not a regular file, a terminal, a FIFO or /dev/null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string err = StderrOf([&] {
      Reporter reports("ZK120LI", {c.path, false});
      reports.Report("no node was alerted");
    });
    EXPECT_EQ(err, "ZK120LI: cannot append to the ZK_LOG file " + std::string(c.path) + ": " +
                       c.why + "\nZK120LI: no node was alerted\n");
  }
  EXPECT_EQ(ReadFile("target.txt"), "");
  EXPECT_FALSE(FileExists("nosuch.txt"));
}

// A log collector reading a FIFO gets every report, and /dev/null silences
// the log; neither is refused.
TEST(Reporter, AFifoSomeoneReadsAndTheNullDeviceAreLogs) {
  WorkDir work;
  ASSERT_EQ(mkfifo("collector.log", 0644), 0);
  int reader = open("collector.log", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  for (const char* path : {"collector.log", "/dev/null"}) {
    SCOPED_TRACE(path);
    std::string err = StderrOf([&] {
      Reporter reports("ZK120LI", {path, false});
      reports.Report("no node was alerted");
    });
    EXPECT_EQ(err, "ZK120LI: no node was alerted\n");
  }
  char buffer[256];
  ssize_t n = read(reader, buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(std::regex_match(std::string(buffer, size_t(n)),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ZK120LI\[\d+\]: )"
                                          R"(no node was alerted\n)")));
  close(reader);
}

// A collector that has stopped reading never holds the door: with its FIFO
// full, the line is left out of it (and counted) and goes where it would
// without ZK_LOG.
TEST(Reporter, AFullFifoLeavesTheLineOutAndCountsIt) {
  WorkDir work;
  ASSERT_EQ(mkfifo("collector.log", 0644), 0);
  int reader = open("collector.log", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  int filler = open("collector.log", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  const std::string block(4096, 'x');
  while (write(filler, block.data(), block.size()) > 0) {
  }
  while (write(filler, "x", 1) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  std::string err = StderrOf([&] {
    Reporter reports("ZK120LI", {"collector.log", false});
    reports.Report("one");
    reports.Report("two");
  });
  const std::string cannot = "ZK120LI: cannot append to the ZK_LOG file collector.log: ";
  EXPECT_EQ(err, cannot + "the FIFO is full, so this line is not in it (1 line left out by this run)\n" +
                     "ZK120LI: one\n" + cannot +
                     "the FIFO is full, so this line is not in it (2 lines left out by this run)\n" +
                     "ZK120LI: two\n");
  close(filler);
  close(reader);
}

// A log that takes no more (a full disk; here a file-size limit) loses no
// report: it goes where it would without ZK_LOG, with the reason.
TEST(Reporter, AWriteToTheLogThatFailsIsSaidAndTheReportStillGoesOut) {
  WorkDir work;
  WriteFile("zk.log", std::string(4096, 'x'));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    InstallSignalHandlers();  // the door's own: the write fails with EFBIG instead of ending it
    int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, STDERR_FILENO);
    Reporter reports("ZK120LI", {"zk.log", false});
    reports.Report("no node was alerted");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(ReadFile("stderr.txt"),
            "ZK120LI: cannot append to the ZK_LOG file zk.log: File too large\n"
            "ZK120LI: no node was alerted\n");
  EXPECT_EQ(ReadFile("zk.log"), std::string(4096, 'x'));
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
