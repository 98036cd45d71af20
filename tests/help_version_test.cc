// --help and --version of every built program, answered the same way: the
// text on standard output and exit code 0; a standard output that cannot take
// it (a full disk, a closed descriptor) is reported and gives 1; either option
// with more arguments is a usage error, 2, and nothing on standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/file_test_support.h"

namespace zk {
namespace {

using testing::ReadFile;
using testing::TempDir;

enum class Out { kFile, kFull, kClosed };

struct Result {
  int exit_code = -1;
  std::string out, err;
};

// Runs a built program in `dir` as a sysop's shell would: signals at their
// defaults, standard input on /dev/null, standard output as asked.
Result RunProgram(const TempDir& dir, const std::string& program, const std::vector<std::string>& args,
           Out out) {
  const std::string path = std::string(ZK_BINARY_DIR) + "/" + program;
  const std::string out_file = dir / "out", err_file = dir / "err";
  pid_t pid = fork();
  if (pid == 0) {
    testing::DefaultSignals();
    if (chdir(dir.path().c_str()) != 0) _exit(125);
    int in = open("/dev/null", O_RDONLY);
    int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int to = out == Out::kFull ? open("/dev/full", O_WRONLY)
                               : open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || err < 0 || to < 0) _exit(125);
    dup2(in, 0);
    dup2(to, 1);
    dup2(err, 2);
    if (out == Out::kClosed) close(1);
    for (int fd : {in, err, to}) {
      if (fd > 2) close(fd);
    }
    std::vector<char*> argv = {const_cast<char*>(path.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  Result r;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  }
  r.out = out == Out::kFile ? ReadFile(out_file) : "";
  r.err = ReadFile(err_file);
  return r;
}

struct Program {
  const char* name;
  const char* help_starts;  // the first words of its help
};

constexpr Program kPrograms[] = {
    {"ZK120LI", "Usage: ZK120LI [DROP-FILE]\n"},
    {"ZK120LO", "Usage: ZK120LO [DROP-FILE]\n"},
    {"zk-alerts", "usage: zk-alerts take NODE [DIR]\n"},
    {"zk-render", "usage: zk-render [--cells]"},
    {"zk-setup", "usage: zk-setup install BBS BBS-DIR"},
};

TEST(HelpAndVersion, EveryProgramAnswersBothOnStandardOutput) {
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.name);
    TempDir dir;
    Result help = RunProgram(dir, p.name, {"--help"}, Out::kFile);
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(help.out.starts_with(p.help_starts)) << help.out;
    EXPECT_NE(help.out.find("--help | --version"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
    Result version = RunProgram(dir, p.name, {"--version"}, Out::kFile);
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, std::string(p.name) + " (Zarnik) 1.20\n");
    EXPECT_EQ(version.err, "");
    // Nothing else is read or written where it runs (ZK120LI with no ZK.CFG
    // would start its configuration program).
    EXPECT_EQ(testing::ListDir(dir.path()), (std::vector<std::string>{"err", "out"}));
  }
}

TEST(HelpAndVersion, AnAnswerThatCannotBeWrittenIsReportedWithExitCodeOne) {
  const struct {
    Out out;
    const char* reason;
  } kOutputs[] = {{Out::kFull, "No space left on device"}, {Out::kClosed, "Bad file descriptor"}};
  for (const Program& p : kPrograms) {
    for (const auto& o : kOutputs) {
      for (const char* option : {"--help", "--version"}) {
        SCOPED_TRACE(std::string(p.name) + " " + option + " to " + o.reason);
        TempDir dir;
        Result r = RunProgram(dir, p.name, {option}, o.out);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, std::string(p.name) + ": cannot write the " + (option + 2) +
                             " to standard output: " + o.reason + "\n");
      }
    }
  }
}

TEST(HelpAndVersion, WithMoreArgumentsEitherIsAUsageError) {
  for (const Program& p : kPrograms) {
    for (const char* option : {"--help", "--version"}) {
      SCOPED_TRACE(std::string(p.name) + " " + option);
      TempDir dir;
      Result r = RunProgram(dir, p.name, {option, "DOOR.SYS"}, Out::kFile);
      EXPECT_EQ(r.exit_code, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err, "");
    }
  }
}

}  // namespace
}  // namespace zk
