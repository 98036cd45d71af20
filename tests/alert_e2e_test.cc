// The built programs run as a BBS runs them: in a door directory with ZK.CFG,
// the templates and a semaphore directory, with each kind of drop file, the
// caller's line on a socket pair (or on the descriptor a DOOR32.SYS names),
// many at once, and with the input the sysop may get wrong.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/file_test_support.h"
#include "tests/template_support.h"

extern char** environ;

namespace zk::testing {
namespace {

const std::string kLogon = ZK_BINARY_DIR "/ZK120LI";
const std::string kLogoff = ZK_BINARY_DIR "/ZK120LO";
const std::string kInto = " has just logged into Node ";
const std::string kOff = " has just logged off Node ";
constexpr int kNodes = 4;

// How the caller's line reaches the program.
enum class Line {
  kNone,       // standard input /dev/null, standard output a pipe: the sysop's run
  kStdio,      // a socket pair on standard input and output, ZK_FOSSIL=stdio
  kStdioBare,  // the same without ZK_FOSSIL (the BBS just hands the socket over)
  kFd,         // a socket on descriptor `fd`; standard input and output /dev/null
  kPty,        // a pseudo-terminal on standard input and output (descriptor 0)
  kPtyAll,     // the same on standard error too, as Mystic and ENiGMA hand it over
};

struct Outcome {
  int exit_code = -1;
  std::string out;     // standard output (unless it was the caller's line)
  std::string err;     // standard error
  std::string caller;  // what the caller received
};

struct Options {
  std::vector<std::string> args;
  Line line = Line::kNone;
  int fd = -1;
  bool unprivileged = false;
  std::map<std::string, std::string> env = {};
};

// The environment without the settings of ours the test did not ask for.
std::vector<std::string> ChildEnvironment(const Options& o) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "ZK_", 3) != 0) env.emplace_back(*e);
  }
  env.push_back("ZK_CONSOLE=");  // headless: no terminal is the sysop's
  if (o.line == Line::kStdio) env.push_back("ZK_FOSSIL=stdio");
  for (const auto& [name, value] : o.env) env.push_back(name + "=" + value);
  return env;
}

// Starts the program in `dir`, collects everything it writes and waits for
// it (at most 20 seconds, then it is killed and the run fails).
Outcome Start(const std::string& program, const std::string& dir, const Options& o) {
  int out[2], err[2], caller[2] = {-1, -1};
  if (pipe(out) != 0 || pipe(err) != 0) std::abort();
  int pty_master = -1, pty_slave = -1;
  if (o.line == Line::kPty || o.line == Line::kPtyAll) {
    if (openpty(&pty_master, &pty_slave, nullptr, nullptr, nullptr) != 0) std::abort();
  } else if (o.line != Line::kNone) {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, caller) != 0) std::abort();
  }
  std::vector<std::string> env = ChildEnvironment(o);
  std::vector<char*> envp, argv;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = o.args;
  args.insert(args.begin(), o.unprivileged ? ProgramForNobody(program) : program);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    DefaultSignals();
    if (chdir(dir.c_str()) != 0) _exit(125);
    int devnull = open("/dev/null", O_RDWR);
    switch (o.line) {
      case Line::kNone:
        dup2(devnull, 0);
        dup2(out[1], 1);
        break;
      case Line::kStdio:
      case Line::kStdioBare:
        dup2(caller[1], 0);
        dup2(caller[1], 1);
        break;
      case Line::kFd:
        dup2(devnull, 0);
        dup2(out[1], 1);
        break;
      case Line::kPty:
      case Line::kPtyAll:
        setsid();
        ioctl(pty_slave, TIOCSCTTY, 0);  // the caller's terminal is the door's controlling one
        dup2(pty_slave, 0);
        dup2(pty_slave, 1);
        break;
    }
    dup2(o.line == Line::kPtyAll ? pty_slave : err[1], 2);
    if (o.line == Line::kFd) dup2(caller[1], o.fd);  // last: it may reuse a pipe's number
    for (int fd = 3; fd < 64; ++fd) {
      if (fd != o.fd) close(fd);
    }
    if (o.unprivileged) DropPrivileges();
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  if (caller[1] >= 0) close(caller[1]);
  if (pty_slave >= 0) close(pty_slave);

  Outcome run;
  struct Source {
    int fd;
    std::string* into;
  } sources[] = {
      {out[0], &run.out}, {err[0], &run.err}, {caller[0], &run.caller}, {pty_master, &run.caller}};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool exited = false;
  int status = 0;
  for (;;) {
    std::vector<pollfd> fds;
    for (const Source& s : sources) {
      if (s.fd >= 0) fds.push_back({s.fd, POLLIN, 0});
    }
    if (fds.empty() && exited) break;
    if (!exited && waitpid(pid, &status, WNOHANG) == pid) exited = true;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << program << " did not end";
      break;
    }
    // Waiting for the child: its output, or its end, checked every 10 ms.
    poll(fds.data(), fds.size(), 10);
    for (const pollfd& p : fds) {
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      for (Source& s : sources) {
        if (s.fd != p.fd) continue;
        char buffer[4096];
        ssize_t n = read(s.fd, buffer, sizeof buffer);
        if (n > 0) {
          s.into->append(buffer, size_t(n));
        } else if (n == 0 || errno != EINTR) {
          close(s.fd);  // end of output (a pty master reports EIO)
          s.fd = -1;
        }
      }
    }
    // A pty's master never sees the end while the child lives; after the
    // child is gone, what remains has been read.
    if (exited && sources[3].fd >= 0) {
      pollfd p = {sources[3].fd, POLLIN, 0};
      if (poll(&p, 1, 0) == 0) {
        close(sources[3].fd);
        sources[3].fd = -1;
      }
    }
  }
  for (const Source& s : sources) {
    if (s.fd >= 0) close(s.fd);
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string ProperCased(std::string name) {
  bool up = true;
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
    if (up && c >= 'a' && c <= 'z') c = char(c - 32);
    up = c == '\'' || c == ' ' || c == '-' || c == '.';
  }
  return name;
}

// A door directory of a four-node BBS with the example templates.
class Bbs : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(sem().c_str(), 0755);
    WriteFile(dir / "ZK.CFG", sem() + "\r\n" + std::to_string(kNodes) + "\r\n");
    for (const char* name : {"ZARNIKT.ANS", "ZARNIKT.ASC"}) {
      std::filesystem::copy_file(ZK_SOURCE_DIR "/examples/" + std::string(name), dir / name);
    }
    template_ = TemplateLines(ReadFile(dir / "ZARNIKT.ANS"));
  }

  std::string sem() const { return dir / "sem"; }
  std::string Alert(const std::string& name, const std::string& message,
                    const std::string& node) const {
    return ExpectedAlert(template_, name, message, node);
  }
  // Every node file, by node number; nodes without a file are absent.
  std::map<int, std::string> NodeFiles() const {
    std::map<int, std::string> files;
    for (const std::string& name : ListDir(sem())) {
      files[std::stoi(name.substr(4))] = ReadFile(sem() + "/" + name);
    }
    return files;
  }
  void CopySample(const std::string& sample) {
    std::filesystem::path target(dir / sample);
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(ZK_SOURCE_DIR "/tests/data/dropfiles/" + sample, target);
  }

  TempDir dir;
  std::vector<std::string> template_;
};

TEST_F(Bbs, LocalModeOfBothBuildsAlertsEveryNode) {
  Outcome on = Start(kLogon, dir.path(), {});
  EXPECT_EQ(on.exit_code, 0);
  EXPECT_EQ(on.err, "");
  Outcome off = Start(kLogoff, dir.path(), {});
  EXPECT_EQ(off.exit_code, 0);
  EXPECT_EQ(off.err, "");
  std::map<int, std::string> files = NodeFiles();
  ASSERT_EQ(files.size(), size_t(kNodes));
  for (const auto& [node, content] : files) {
    // The two builds differ in the alert message only.
    EXPECT_EQ(content, Alert("Unknown", kInto, "0") + Alert("Unknown", kOff, "0")) << node;
  }
}

TEST_F(Bbs, EveryKindOfDropFileWithTheCallerOnTheLine) {
  const std::string ansi = "\x1b[0m\x1b[2J\x1b[0m\x1b[2J\x1b[0m";
  struct Case {
    const char* sample;  // also the command line, in lower case
    Line line;
    int fd;
    const char* name;  // as the alert shows it
    const char* node;  // NodeText: empty where the file holds none
    std::string caller;
  } cases[] = {
      {"synchronet/DOOR.SYS", Line::kStdio, -1, "Jade", "2", ansi},
      {"wwiv/DOOR.SYS", Line::kStdio, -1, "Jade", "2", "\f\f"},  // no graphics: plain text
      {"mbse/door.sys", Line::kStdio, -1, "Jade", "2", ""},      // COM0: a local session
      {"enigma-captured/DOOR.SYS", Line::kStdio, -1, "Rig Sysop", "1", ansi},
      {"synchronet/DORINFO1.DEF", Line::kStdio, -1, "Jade ", "", ansi},
      {"remoteaccess/DORINFO1.DEF", Line::kStdio, -1, "Jane Doe", "", ansi},
      // AVATAR: a form feed leaves attribute 3, so grey on black is sent.
      {"enigma/DORINFO3.DEF", Line::kStdio, -1, "Jade Doe", "3", "\f\x16\x01\x07\f\x1b[0m"},
      {"enigma-node2/DORINFO2.DEF", Line::kStdio, -1, "Jade Jade", "2", ansi},
      {"wwiv-node2/dorinfo1.def", Line::kStdio, -1, "Jade Willows ", "", ansi},  // tells no node
      {"wwiv/CHAIN.TXT", Line::kStdio, -1, "Jane Doe", "", ansi},
      {"synchronet/CHAIN.TXT", Line::kStdio, -1, "Jane Doe", "", ansi},
      {"synchronet/SFDOORS.DAT", Line::kStdio, -1, "Jade", "2", ansi},
      {"synchronet/CALLINFO.BBS", Line::kStdio, -1, "Jade", "2", ansi},
      {"wwiv-node2/callinfo.bbs", Line::kStdio, -1, "Jade Willows", "", ansi},
      {"synchronet/PCBOARD.SYS", Line::kStdio, -1, "Jane Doe", "2", ansi},
      {"wwiv-node2/pcboard.sys", Line::kStdio, -1, "Jade Willows", "2", ansi},
      {"synchronet/DOOR32.SYS", Line::kFd, 7, "Jade", "2", ansi},
      {"elebbs/door32.sys", Line::kFd, 5, "Jade", "2", ansi},
      {"enigma/DOOR32.SYS", Line::kStdioBare, -1, "Jade", "2", ansi},
      {"enigma-captured/door32.sys", Line::kStdio, -1, "Rigsysop", "1", ansi},
      {"synchronet-stdio/DOOR32.SYS", Line::kStdio, -1, "Jade", "2", ansi},
      {"mystic/DOOR32.SYS", Line::kPty, -1, "Jade", "2", ansi},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    std::filesystem::remove_all(sem());
    mkdir(sem().c_str(), 0755);
    CopySample(c.sample);
    std::string arg = c.sample;
    for (char& ch : arg) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    Outcome run = Start(kLogon, dir.path(), {{arg}, c.line, c.fd});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    if (c.line == Line::kPty) {
      // The terminal line discipline is the BBS's; the bytes arrive all the same.
      EXPECT_NE(run.caller.find("\x1b[2J"), std::string::npos);
    } else {
      EXPECT_EQ(run.caller, c.caller);
    }
    std::map<int, std::string> files = NodeFiles();
    int own = std::atoi(c.node);
    for (int node = 1; node <= kNodes; ++node) {
      if (node == own) {
        EXPECT_EQ(files.count(node), 0u) << "own node " << node;
      } else {
        EXPECT_EQ(files[node], Alert(c.name, kInto, c.node)) << "node " << node;
      }
    }
  }
}

TEST_F(Bbs, ManyCallersAtOnceLoseAndMixNoAlert) {
  constexpr int kCallers = 40, kManyNodes = 16;
  WriteFile(dir / "ZK.CFG", sem() + "\r\n" + std::to_string(kManyNodes) + "\r\n");
  std::vector<pid_t> children;
  std::vector<std::string> names;
  for (int i = 0; i < kCallers; ++i) {
    // Local nodes (COM0:) on node 99, so that no alert skips a node here.
    std::string name = "CALLER NUMBER " + std::to_string(i);
    names.push_back(ProperCased(name));
    std::vector<std::string> lines(20, "1");
    lines[0] = "COM0:";
    lines[3] = "99";
    lines[9] = name;
    lines[18] = "60";
    std::string text;
    for (const std::string& l : lines) text += l + "\r\n";
    std::string node_dir = "caller" + std::to_string(i);
    mkdir((dir / node_dir).c_str(), 0755);
    WriteFile(dir / (node_dir + "/DOOR.SYS"), text);
    pid_t pid = fork();
    if (pid == 0) {
      // Each child runs one program and reports how it went.
      Outcome run = Start(kLogon, dir.path(), {{node_dir + "/door.sys"}});
      _exit(run.exit_code == 0 && run.err.empty() ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::map<int, std::string> files = NodeFiles();
  ASSERT_EQ(files.size(), size_t(kManyNodes));
  for (const auto& [node, content] : files) {
    std::map<std::string, int> seen;
    size_t pos = 0;
    while (pos < content.size()) {
      // Each alert is whole: six lines, the third naming one caller.
      bool matched = false;
      for (const std::string& name : names) {
        std::string alert = Alert(name, kInto, "99");
        if (content.compare(pos, alert.size(), alert) == 0) {
          ++seen[name];
          pos += alert.size();
          matched = true;
          break;
        }
      }
      ASSERT_TRUE(matched) << "node " << node << ": no whole alert at byte " << pos;
    }
    EXPECT_EQ(seen.size(), size_t(kCallers)) << "node " << node;
    for (const auto& [name, count] : seen) EXPECT_EQ(count, 1) << name << " on node " << node;
  }
}

TEST_F(Bbs, AMissingOrUnknownDropFileEndsWithTheErrorLineAndTouchesNothing) {
  WriteFile(dir / "notes.txt", "not a drop file\r\n");
  std::vector<std::string> before = ListDir(dir.path());
  struct Case {
    const char* arg;
    const char* line;
    std::string reason;  // in the sysop's log, after the path as given
  } cases[] = {
      {"nosuch/door.sys", "ERROR: NOSUCH/DOOR.SYS not found or BBS type not recognized",
       "No such file or directory"},
      {"notes.txt", "ERROR: NOTES.TXT not found or BBS type not recognized",
       "not a kind of drop file the door reads (the name must hold DORINFO, DOOR.SYS, INFO.BBS "
       "at its end, CALLINF, SF and .DAT, CHAIN.TXT, PCBOARD or DOOR32.SYS)"},
      {"sem", "ERROR: SEM not found or BBS type not recognized",
       "a directory, not a regular file"},
  };
  for (const Case& c : cases) {
    // What to do comes after the reason: where the drop file comes from, and
    // that its path is the first argument.
    const std::string report =
        "ZK120LI: cannot read the drop file " + dir / c.arg + ": " + c.reason +
        "; the BBS writes the drop file as it starts the door, of the kind the door's entry in "
        "the BBS names (Synchronet: its drop-file type, %f the path; ENiGMA\xC2\xBD: "
        "dropFileType, {dropFilePath}; WWIV: %R, %E or %C; Mystic: the command, DG for DOOR.SYS or D3 for door32.sys, %P "
        "the directory), and its full path must be the first argument: ZK120LI "
        "/bbs/node1/DOOR.SYS\n";
    Outcome run = Start(kLogon, dir.path(), {{c.arg}});
    EXPECT_EQ(run.exit_code, 0) << c.arg;
    EXPECT_EQ(run.out, "\n" + std::string(c.line) + "\n");
    EXPECT_EQ(run.err, report);
    // The caller gets none of it.
    Outcome with_caller = Start(kLogon, dir.path(), {{c.arg}, Line::kStdio});
    EXPECT_EQ(with_caller.caller, "");
    EXPECT_EQ(with_caller.err, "\n" + std::string(c.line) + "\n" + report);
  }
  EXPECT_EQ(ListDir(dir.path()), before);
  EXPECT_TRUE(ListDir(sem()).empty());
}

TEST_F(Bbs, AShortDropFileIsReportedAndPostsNothing) {
  WriteFile(dir / "DOOR.SYS", "COM1:\r\n38400\r\n8\r\n2\r\n38400\r\n");
  Outcome run = Start(kLogon, dir.path(), {{"door.sys"}, Line::kStdio});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "ZK120LI: cannot read " + dir / "DOOR.SYS" +
                         ": the file has 5 lines, its reader needs 20\n");
  EXPECT_EQ(run.caller, "");  // no session was opened
  EXPECT_TRUE(ListDir(sem()).empty());
}

TEST_F(Bbs, AMissingSemaphoreDirectoryIsReported) {
  WriteFile(dir / "ZK.CFG", dir / "nosuch\r\n4\r\n");
  Outcome run = Start(kLogon, dir.path(), {{}, Line::kStdio});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "ZK120LI: cannot append to " + dir / "nosuch/NODE1.RA" +
                         ": No such file or directory; the semaphore directory " + dir / "nosuch" +
                         " that ZK.CFG names does not exist: make it one the BBS's user may write "
                         "in, or run ZK120LI --config in a terminal in " +
                         dir.path() + " to write it again\n");
  EXPECT_FALSE(FileExists(dir / "nosuch"));
}

TEST_F(Bbs, AReadOnlySemaphoreDirectoryIsReportedAfterTheSessionIsClosed) {
  CopySample("synchronet/DOOR.SYS");
  // Root may write anywhere: the run is made as nobody, who owns the door
  // directory but may not write to the semaphore directory.
  if (geteuid() == 0) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
      ASSERT_EQ(chown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
    }
    ASSERT_EQ(chown(dir.path().c_str(), kNobody, kNobody), 0) << dir.path();
  }
  chmod(sem().c_str(), 0555);
  Options o{{"synchronet/door.sys"}, Line::kStdio};
  o.unprivileged = true;
  Outcome run = Start(kLogon, dir.path(), o);
  chmod(sem().c_str(), 0755);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "ZK120LI: cannot append to " + sem() + "/NODE1.RA: Permission denied; the " +
                         "semaphore directory " + sem() + " that ZK.CFG names may not be written " +
                         "by this user: make it one the BBS's user may write in, or run ZK120LI " +
                         "--config in a terminal in " + dir.path() + " to write it again\n");
  // The caller's screen was cleared, then its colours put back as the door left.
  EXPECT_EQ(run.caller, "\x1b[0m\x1b[2J\x1b[0m\x1b[2J\x1b[0m");
  EXPECT_TRUE(ListDir(sem()).empty());
}

TEST_F(Bbs, WithoutConfigurationAndWithoutAKeyboardTheRunEndsAtOnce) {
  unlink((dir / "ZK.CFG").c_str());
  CopySample("synchronet/DOOR.SYS");
  Outcome run = Start(kLogon, dir.path(), {{"synchronet/door.sys"}, Line::kStdio});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "ZK120LI: " + dir / "ZK.CFG" + " does not exist; no node was alerted: run " +
                         "ZK120LI --config in a terminal in " + dir.path() + " to write it\n");
  EXPECT_FALSE(FileExists(dir / "ZK.CFG"));
  EXPECT_TRUE(ListDir(sem()).empty());
}

TEST_F(Bbs, HelpVersionAndBadOptionsAnswerWithoutTouchingAFile) {
  std::vector<std::string> before = ListDir(dir.path());
  Outcome help = Start(kLogon, dir.path(), {{"--help"}});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(help.out.starts_with("Usage: ZK120LI [DROP-FILE]\n")) << help.out;
  // A sysop who runs it to try it out learns what that does to every node.
  EXPECT_NE(help.out.find("posts a test alert,\n             \"Unknown has just logged into "
                          "Node 0\", to every node."),
            std::string::npos)
      << help.out;
  Outcome off_help = Start(kLogoff, dir.path(), {{"--help"}});
  EXPECT_NE(off_help.out.find("\"Unknown has just logged off Node 0\""), std::string::npos)
      << off_help.out;

  Outcome version = Start(kLogoff, dir.path(), {{"--version"}});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "ZK120LO (Zarnik) 1.20\n");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } bad[] = {
      {{"--bogus"},
       "ZK120LI: unknown option --bogus; a drop-file path never starts with --; see "
       "ZK120LI --help\n"},
      {{"--help", "door.sys"},
       "ZK120LI: --help takes no arguments; a drop-file path never starts "
       "with --; see ZK120LI --help\n"},
  };
  for (const Case& c : bad) {
    Outcome run = Start(kLogon, dir.path(), {c.args});
    EXPECT_EQ(run.exit_code, 2) << c.args[0];
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(ListDir(dir.path()), before);
  EXPECT_TRUE(ListDir(sem()).empty());
}

// The text that cannot be written is a failure, said on standard error.
TEST_F(Bbs, HelpOrVersionThatCannotBeWrittenIsAFailure) {
  for (const char* option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    const std::string err = dir / "err.txt";
    int status = std::system(("cd " + dir.path() + " && " + kLogon + " " + option +
                              " >/dev/full 2>" + err).c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(ReadFile(err), "ZK120LI: cannot write the " + std::string(option + 2) +
                                 " to standard output: No space left on device\n");
  }
}

TEST_F(Bbs, ConfigWithoutATerminalSaysSoAndKeepsZkCfg) {
  const std::string config = ReadFile(dir / "ZK.CFG");
  Outcome run = Start(kLogon, dir.path(), {{"--config"}});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err,
            "ZK120LI: --config needs a terminal to ask its questions on: run it in one, "
            "in " +
                dir.path() + "\n");
  EXPECT_EQ(ReadFile(dir / "ZK.CFG"), config);
  EXPECT_TRUE(ListDir(sem()).empty()) << "--config posts no alert";
}

// A BBS that hands the door its pseudo-terminal on all three descriptors:
// what the door writes on standard error reaches the caller's screen, so its
// reports go only to the log the sysop reads.
TEST_F(Bbs, ReportsNeverReachTheCallerWhenStandardErrorIsTheLine) {
  CopySample("mystic/DOOR32.SYS");
  struct Case {
    const char* name;
    std::string config;  // ZK.CFG
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // as the sysop sets it for such a node
    int exit_code;
    std::string report;  // a part of the logged line
  } cases[] = {
      {"no number of nodes",
       sem() + "\r\nfour\r\n",
       {"mystic/door32.sys"},
       {},
       0,
       "]: " + dir / "ZK.CFG" + ": line 2, \"four\", is not a number of nodes"},
      {"no semaphore directory",
       dir / "nosuch\r\n4\r\n",
       {"mystic/door32.sys"},
       {},
       1,
       "]: cannot append to " + dir / "nosuch/NODE1.RA"},
      {"no drop file",
       sem() + "\r\n4\r\n",
       {"nosuch/door.sys"},
       {{"ZK_FOSSIL", "stdio"}},
       0,
       "]: ERROR: NOSUCH/DOOR.SYS not found or BBS type not recognized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / "ZK.CFG", c.config);
    unlink((dir / "zk.log").c_str());
    Options o{c.args, Line::kPtyAll};
    o.env = c.env;
    o.env["ZK_LOG"] = dir / "zk.log";
    Outcome run = Start(kLogon, dir.path(), o);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.caller.find("ZK120LI"), std::string::npos) << run.caller;
    EXPECT_EQ(run.caller.find("ERROR"), std::string::npos) << run.caller;
    const std::string log = FileExists(dir / "zk.log") ? ReadFile(dir / "zk.log") : "";
    EXPECT_NE(log.find(" ZK120LI["), std::string::npos) << log;
    EXPECT_NE(log.find(c.report), std::string::npos) << log;
    // A drop-file error has its screen line and the reason.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), c.args[0] == "nosuch/door.sys" ? 2 : 1)
        << log;

    // Without ZK_LOG the report goes to syslog, and still not to the caller.
    o.env.erase("ZK_LOG");
    run = Start(kLogon, dir.path(), o);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.caller.find("ZK120LI"), std::string::npos) << run.caller;
    EXPECT_EQ(run.caller.find("ERROR"), std::string::npos) << run.caller;
  }
}

// A run of `program` in `dir` on the pseudo-terminal `slave` (all three
// descriptors), in a mount namespace whose /dev/log is a socket of the test's
// own; what reached that socket goes to `out`, one line a message. Answers 77
// when this system allows no such namespace.
int RunWithOwnSyslog(const std::string& program, const std::string& args_0, const std::string& dir,
                     const std::string& slave, int out,
                     const std::map<std::string, std::string>& env_set = {}) {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0) return 77;
  if (uid != 0) {
    WriteFile("/proc/self/setgroups", "deny");
    WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  // A fresh /dev holding only what the door opens: /dev/null and the terminals.
  const std::string old_dev = dir + "/host-dev";
  mkdir(old_dev.c_str(), 0755);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("/dev", old_dev.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
      mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0) {
    return 77;
  }
  WriteFile("/dev/null", "");
  WriteFile("/dev/full", "");
  mkdir("/dev/pts", 0755);
  if (mount((old_dev + "/null").c_str(), "/dev/null", nullptr, MS_BIND, nullptr) != 0 ||
      mount((old_dev + "/full").c_str(), "/dev/full", nullptr, MS_BIND, nullptr) != 0 ||
      mount((old_dev + "/pts").c_str(), "/dev/pts", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return 77;
  }
  int log = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/dev/log");
  if (log < 0 || bind(log, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 77;

  Options options;
  options.env = env_set;
  std::vector<std::string> env = ChildEnvironment(options);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t door = fork();
  if (door == 0) {
    setsid();
    int tty = open(slave.c_str(), O_RDWR);
    ioctl(tty, TIOCSCTTY, 0);
    for (int fd = 0; fd <= 2; ++fd) dup2(tty, fd);
    if (chdir(dir.c_str()) != 0) _exit(125);
    std::string arg = args_0;
    char* argv[] = {const_cast<char*>(program.c_str()), arg.data(), nullptr};
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  int status = 0;
  waitpid(door, &status, 0);
  char message[2048];
  for (ssize_t n; (n = recv(log, message, sizeof message, MSG_DONTWAIT)) > 0;) {
    std::string line(message, size_t(n));
    line += "\n";
    if (write(out, line.data(), line.size()) < 0) break;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 126;
}

// ZK120LI at a logon on mystic/door32.sys in `dir`, by RunWithOwnSyslog in a
// child, the caller's line a pseudo-terminal of its own: what syslog took,
// what reached the caller, and the child's wait status.
void RunOffTheLine(const std::string& dir, const std::map<std::string, std::string>& env,
                   std::string* logged, std::string* caller, int* status) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave = ptsname(master);
  int messages[2];
  ASSERT_EQ(pipe(messages), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(messages[0]);
    _exit(RunWithOwnSyslog(kLogon, "mystic/door32.sys", dir, slave, messages[1], env));
  }
  close(messages[1]);
  char buffer[4096];
  for (ssize_t n; (n = read(messages[0], buffer, sizeof buffer)) > 0;) logged->append(buffer, n);
  close(messages[0]);
  waitpid(pid, status, 0);
  fcntl(master, F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) caller->append(buffer, n);
  close(master);
}

TEST_F(Bbs, WithoutZkLogAReportOffTheCallersLineGoesToSyslog) {
  CopySample("mystic/DOOR32.SYS");
  WriteFile(dir / "ZK.CFG", sem() + "\r\nfour\r\n");
  std::string logged, caller;
  int status = 0;
  ASSERT_NO_FATAL_FAILURE(RunOffTheLine(dir.path(), {}, &logged, &caller, &status));
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of our own here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // "<11>" is user.err; the tag is the program and its process number.
  EXPECT_NE(logged.find("<11>"), std::string::npos) << logged;
  EXPECT_NE(logged.find("ZK120LI["), std::string::npos) << logged;
  EXPECT_NE(logged.find(dir / "ZK.CFG" + ": line 2, \"four\", is not a number of nodes"),
            std::string::npos)
      << logged;
  EXPECT_EQ(caller.find("ZK120LI"), std::string::npos) << caller;
  EXPECT_NE(caller.find("\x1b[2J"), std::string::npos) << "the session ran: " << caller;
}

// A ZK_LOG that takes nothing (/dev/full, a FIFO nobody reads, which used to
// hold the run at its report for ever) while standard error is the caller's
// line: the report and the reason go to syslog, as without ZK_LOG.
TEST_F(Bbs, AZkLogThatTakesNothingOffTheCallersLineFallsBackToSyslog) {
  CopySample("mystic/DOOR32.SYS");
  WriteFile(dir / "ZK.CFG", sem() + "\r\nfour\r\n");
  ASSERT_EQ(mkfifo((dir / "zk.fifo").c_str(), 0644), 0);
  struct Case {
    std::string log, why;
  } cases[] = {
      {"/dev/full", "it is a device, not a regular file, a terminal, a FIFO or /dev/null"},
      {dir / "zk.fifo", "it is a FIFO that nobody reads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    std::string logged, caller;
    int status = 0;
    ASSERT_NO_FATAL_FAILURE(
        RunOffTheLine(dir.path(), {{"ZK_LOG", c.log}}, &logged, &caller, &status));
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of our own here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(logged.find("cannot append to the ZK_LOG file " + c.log + ": " + c.why),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find(dir / "ZK.CFG" + ": line 2, \"four\", is not a number of nodes"),
              std::string::npos)
        << logged;
    EXPECT_EQ(caller.find("ZK120LI"), std::string::npos) << caller;
    EXPECT_EQ(caller.find("ZK_LOG"), std::string::npos) << caller;
  }
}

}  // namespace
}  // namespace zk::testing
