// Bad input given to the built logon program, each with its answer: drop
// files that are empty, binary, short, with other line ends, huge lines,
// numbers out of range and names full of control bytes; a ZK.CFG of junk;
// templates of binary bytes; paths at the length limit; and FIFOs or
// directories where files belong. Nothing hangs, nothing crashes, and every
// alert that is written is whole.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <string>

#include "doorkit/door.h"
#include "tests/reliability_support.h"

namespace zk::testing {
namespace {

const std::string kLocalAlert = AlertFor("Unknown", kLogonMessage, "0");

struct Result {
  int exit_code;
  std::string out;  // standard output: the drop-file error line goes there
  std::string err;
};

// One headless run in the site with the given command line.
Result RunIn(const Site& site, const std::vector<std::string>& args) {
  const std::string out_path = site / "stdout.txt";
  int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Launch launch;
  launch.dir = site.path();
  launch.args = args;
  launch.stdout_fd = out;
  DoorRun run(launch);
  close(out);
  EXPECT_TRUE(run.Wait(15s)) << "the run hung: " << run.Describe();
  return {run.ExitCode(), ReadFile(out_path), run.Stderr()};
}

// Lines 1..n of a drop file with CR LF, `fields` placed by line number.
std::string Lines(int n, const std::map<int, std::string>& fields,
                  const std::string& end = "\r\n") {
  std::string text;
  for (int k = 1; k <= n; ++k) {
    auto f = fields.find(k);
    text += (f != fields.end() ? f->second : "1") + end;
  }
  return text;
}

std::map<int, std::string> DoorSysFields(const std::string& name, const std::string& node,
                                         const std::string& minutes = "60") {
  return {{1, "COM0:"}, {4, node}, {10, name}, {19, minutes}, {20, "GR"}};
}

// Whatever a run with junk did, every NODE file holds whole alerts only.
void ExpectOnlyWholeAlerts(const Site& site, int nodes) {
  for (int n = 1; n <= nodes; ++n) {
    const std::string text = ReadFile(site.NodeFile(n));
    if (text.empty()) continue;
    size_t at = 0;
    for (size_t k = 0; k < 6; ++k) {
      size_t end = text.find("\r\n", at);
      ASSERT_NE(end, std::string::npos) << "NODE" << n << ".RA: a torn alert";
      const std::string line = text.substr(at, end - at);
      if (k == 2) {
        EXPECT_TRUE(line.starts_with(kTemplateLines[k])) << line;
        EXPECT_NE(line.find(kLogonMessage), std::string::npos) << line;
      } else {
        EXPECT_EQ(line, kTemplateLines[k]);
      }
      at = end + 2;
    }
    EXPECT_EQ(at, text.size()) << "NODE" << n << ".RA holds more than one alert";
  }
}

TEST(BadDropFiles, EmptyOrShortFilesOfEveryKindAreReportedAndPostNothing) {
  const char* const kinds[] = {"DORINFO1.DEF", "DOOR.SYS",  "INFO.BBS",    "CALLINFO.BBS",
                               "SFDOORS.DAT",  "CHAIN.TXT", "PCBOARD.SYS", "DOOR32.SYS"};
  for (const char* kind : kinds) {
    for (const std::string& content :
         {std::string(), std::string("\r\n\r\n"), std::string(5, '\0')}) {
      SCOPED_TRACE(std::string(kind) + " of " + std::to_string(content.size()) + " bytes");
      Site site;
      WriteFile(site / kind, content);
      Result r = RunIn(site, {site / kind});
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_TRUE(r.err.starts_with("ZK120LI: cannot read " + site / kind + ": the file "))
          << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
      EXPECT_EQ(ListDir(site.sem()), std::vector<std::string>{});
    }
  }
}

TEST(BadDropFiles, BinaryFilesOfEveryKindEndInZeroOrOneAndTearNothing) {
  const char* const kinds[] = {"DORINFO1.DEF", "DOOR.SYS",  "INFO.BBS",    "CALLINFO.BBS",
                               "SFDOORS.DAT",  "CHAIN.TXT", "PCBOARD.SYS", "DOOR32.SYS"};
  std::mt19937 random(20241222);
  for (const char* kind : kinds) {
    for (int round = 0; round < 4; ++round) {
      // Random bytes, with line ends sprinkled in so that readers get far.
      std::string junk(600, '\0');
      for (char& c : junk) c = char(random() % 9 == 0 ? '\n' : random());
      SCOPED_TRACE(std::string(kind) + " round " + std::to_string(round));
      Site site;
      WriteFile(site / kind, junk);
      Result r = RunIn(site, {site / kind});
      ASSERT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.exit_code << " " << r.err;
      if (r.exit_code == 1) {
        EXPECT_TRUE(r.err.starts_with("ZK120LI: cannot read " + site / kind)) << r.err;
      }
      ExpectOnlyWholeAlerts(site, 3);
    }
  }
}

TEST(BadDropFiles, LineEndsOfCrOrLfOnlyReadTheSameAsCrLf) {
  for (const std::string end : {"\r", "\n", "\r\n"}) {
    Site site;
    WriteFile(site / "DOOR.SYS", Lines(20, DoorSysFields("ANN LEE", "2"), end));
    Result r = RunIn(site, {site / "DOOR.SYS"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ReadFile(site.NodeFile(1)), AlertFor("Ann Lee", kLogonMessage, "2"));
    EXPECT_FALSE(FileExists(site.NodeFile(2))) << "the caller's own node";
    EXPECT_EQ(ReadFile(site.NodeFile(3)), AlertFor("Ann Lee", kLogonMessage, "2"));
  }
}

TEST(BadDropFiles, NamesWithControlBytesAndNulsAreCopiedWhole) {
  Site site;
  const std::string name("JO\0HN\x1b[5m\x07\x7f\xff\x01 o'neil\0", 22);
  WriteFile(site / "DOOR.SYS", Lines(20, DoorSysFields(name, "9")));
  Result r = RunIn(site, {site / "DOOR.SYS"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string proper = name;
  ProperCase(proper);
  ASSERT_EQ(proper.size(), name.size()) << "nothing is cut at a NUL";
  for (int n = 1; n <= 3; ++n)
    EXPECT_EQ(ReadFile(site.NodeFile(n)), AlertFor(proper, kLogonMessage, "9"));
}

TEST(BadDropFiles, ANameOfMegabytesKeepsItsFirstFourKilobytes) {
  Site site(2);
  WriteFile(site / "DOOR.SYS", Lines(20, DoorSysFields(std::string(3 << 20, 'q'), "5")));
  Result r = RunIn(site, {site / "DOOR.SYS"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string proper(4096, 'q');
  ProperCase(proper);
  EXPECT_EQ(ReadFile(site.NodeFile(1)), AlertFor(proper, kLogonMessage, "5"));
  EXPECT_EQ(ReadFile(site.NodeFile(2)), AlertFor(proper, kLogonMessage, "5"));
}

// A sparse file of `size` NULs (no disk taken) that ends with `tail`.
void WriteSparse(const std::string& path, off_t size, const std::string& tail) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0);
  ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), size), ssize_t(tail.size()));
  close(fd);
}

// Files of a gigabyte whose first line never ends, read by a run under a
// memory limit of a quarter of that (as `ulimit -v` in the BBS's script):
// each answers as a short line would, naming the file.
TEST(HugeFiles, AGigabyteLineInADropFileZkCfgOrTemplateCostsNoMemory) {
  struct Case {
    std::string file;
    std::string tail;  // after the gigabyte
    int exit_code;
    std::string err;  // after the site's path
    std::string first_line;  // of each alert; empty: nothing posted
  };
  const std::vector<Case> cases = {
      {"DOOR.SYS", "", 1, "/DOOR.SYS: the file has 1 line, its reader needs 20", ""},
      // The first 4 KiB of the directory, NULs, are refused as a name.
      {"ZK.CFG", "\r\n3\r\n", 1, "/" + std::string(4096, '?') + "/NODE1.RA: the name holds a NUL byte", ""},
      // The first line of the template keeps its first 64 KiB.
      {"ZARNIKT.ANS", "\r\n2\r\n3\r\n4\r\n5\r\n6\r\n", 0, "", std::string(64 * 1024, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Site site(2);
    WriteSparse(site / c.file, off_t(1) << 30, c.tail);
    std::vector<std::string> args;
    if (c.file == "DOOR.SYS") args.push_back(site / c.file);
    Launch launch;
    launch.dir = site.path();
    launch.program = "/bin/bash";
#ifdef __SANITIZE_ADDRESS__  // the sanitizer's shadow memory needs the address space
    launch.args = {"-c", "exec \"$0\" \"$@\"", kLogon};
#else
    launch.args = {"-c", "ulimit -v 262144 && exec \"$0\" \"$@\"", kLogon};
#endif
    launch.args.insert(launch.args.end(), args.begin(), args.end());
    DoorRun run(launch);
    ASSERT_TRUE(run.Wait(30s)) << run.Describe();
    EXPECT_EQ(run.ExitCode(), c.exit_code) << run.Stderr().substr(0, 300);
    if (c.exit_code != 0) {
      const std::string action = c.file == "DOOR.SYS" ? "cannot read " : "cannot append to ";
      EXPECT_EQ(run.Stderr(), "ZK120LI: " + action + site.path() + c.err + "\n");
    } else {
      EXPECT_EQ(run.Stderr(), "");
    }
    for (int n = 1; n <= 2; ++n) {
      std::string text = ReadFile(site.NodeFile(n));
      if (c.first_line.empty()) {
        EXPECT_EQ(text, "") << n;
      } else {
        EXPECT_EQ(text, c.first_line + "\r\n2\r\n3Unknown" + kLogonMessage + "0\r\n4\r\n5\r\n6\r\n")
            << n;
      }
    }
  }
}

TEST(BadDropFiles, NumbersOutOfRange) {
  struct Case {
    const char* node;
    const char* minutes;
    std::vector<int> posted;  // the nodes (of 3) that get an alert
  } cases[] = {
      {"99999999999", "60", {1, 2, 3}},  // clamped to 32767: no node of ours
      {"-99999999999", "60", {1, 2, 3}},
      {"2.5", "60", {1, 3}},  // rounds to 2, half to even
      {"1.5", "60", {1, 3}},  // rounds to 2
      {"  3", "60", {1, 2}},  // blanks are ignored
      {"2", "-5", {}},        // no time left: the time-limit end, nothing posted
      {"2", "0", {}},
      {"2", "99999999999", {}},   // wraps, as the kit's minutes always did: no time
      {"2", "35791394", {1, 3}},  // the most minutes that fit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("node ") + c.node + ", minutes " + c.minutes);
    Site site;
    WriteFile(site / "DOOR.SYS", Lines(20, DoorSysFields("ANN LEE", c.node, c.minutes)));
    Result r = RunIn(site, {site / "DOOR.SYS"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (int n = 1; n <= 3; ++n) {
      bool posted = std::find(c.posted.begin(), c.posted.end(), n) != c.posted.end();
      EXPECT_EQ(ReadFile(site.NodeFile(n)),
                posted ? AlertFor("Ann Lee", kLogonMessage, c.node) : "")
          << n;
    }
  }
}

// Not only DOS's 64 characters: any path the system takes is read, and one
// it does not take ends with the error line and the reason in the log.
TEST(BadDropFiles, PathsOfAnyLengthTheSystemTakesAreRead) {
  for (size_t length : {64, 65, 300, 5000}) {
    SCOPED_TRACE(length);
    Site site;
    // site/<padding>/Door.Sys, padded to the length in components of 200.
    const size_t pad_length = length - site.path().size() - 1 - std::string("/Door.Sys").size();
    std::string pad;
    while (pad.size() < pad_length) pad += pad.size() % 201 == 200 ? '/' : 'p';
    if (pad.back() == '/') pad.back() = 'p';
    const std::string path = site / pad + "/Door.Sys";
    ASSERT_EQ(path.size(), length);
    const bool too_long = length > 4095;
    if (!too_long) {
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      WriteFile(path, Lines(20, DoorSysFields("ANN LEE", "2")));
    }
    Result r = RunIn(site, {path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (!too_long) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(ReadFile(site.NodeFile(1)), AlertFor("Ann Lee", kLogonMessage, "2"));
    } else {
      std::string upper = path;
      for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_EQ(r.out, "\nERROR: " + upper + " not found or BBS type not recognized\n");
      EXPECT_TRUE(r.err.starts_with("ZK120LI: cannot read the drop file " + path +
                                    ": File name too long; the BBS writes the drop file"))
          << r.err;
      EXPECT_EQ(ListDir(site.sem()), std::vector<std::string>{});
    }
  }
}

TEST(BadConfiguration, JunkInZkCfgHasItsAnswer) {
  const std::string kNoNode =
      "from 1 to 32767, so no node was alerted; run ZK120LI --config in a "
      "terminal in ";
  const std::string kFixIt =
      ": make it one the BBS's user may write in, or run ZK120LI --config "
      "in a terminal in ";
  struct Case {
    std::string config;
    int exit_code;
    std::string err_part;  // a part of the report; empty: none
    int posted;            // nodes 1..posted of sem/ got the alert
  };
  const std::vector<Case> cases = {
      // A NUL would make the name another file's: refused.
      {std::string("SEM\0/x", 6) + "\r\n3\r\n", 1, "SEM?/x/NODE1.RA: the name holds a NUL byte\n",
       0},
      // No number: no node (SEM is sem/, found case-blind), and the sysop is told.
      {"SEM\r\nabc\r\n", 0, "/ZK.CFG: line 2, \"abc\", is not a number of nodes " + kNoNode, 0},
      {"SEM\r\n-7\r\n", 0, "/ZK.CFG: line 2, \"-7\", is not a number of nodes " + kNoNode, 0},
      {"SEM\r3\r", 0, "", 3},  // CR-only line ends
      {"SEM\n2\nmore\njunk\n", 0, "", 2},
      {"\x01\xfe\x1b[2J\r\n2\r\n", 1,
       ": No such file or directory; the semaphore directory \\x01\xfe\\x1B[2J that ZK.CFG "
       "names does not exist" +
           kFixIt,
       0},
      // The line keeps its first 4 KiB, still longer than any path.
      {std::string(5000, 's') + "\r\n1\r\n", 1,
       ": File name too long; the semaphore directory " + std::string(4096, 's') +
           " that ZK.CFG names cannot be reached (File name too long)" + kFixIt,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.substr(0, 40));
    Site site;
    site.WriteConfig(c.config);
    Result r = RunIn(site, {});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (!c.err_part.empty()) {
      EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    }
    if (c.err_part.empty()) {
      EXPECT_EQ(r.err, "");
    }
    // Nothing but the site's own files: no stray file from a cut name.
    EXPECT_EQ(Leftovers(site.path(), {"ZK.CFG", "ZARNIKT.ANS", "ZARNIKT.ASC", "sem", "stderr.txt",
                                      "stdout.txt"}),
              std::vector<std::string>{});
    for (int n = 1; n <= 3; ++n) {
      EXPECT_EQ(ReadFile(site.NodeFile(n)), n <= c.posted ? kLocalAlert : "") << n;
    }
  }
}

// Art that overprints a line with a lone CR keeps it in the line; a
// template saved by a Linux editor ends its lines with LF. Every line
// written ends with CR LF.
TEST(BadTemplates, ALoneCrStaysInItsLineAndLfOnlyLinesGetCrLf) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;  // the template lines as posted
  };
  const std::vector<Case> cases = {
      {"one\r\n\x1b[1m----\r\x1b[2Cab\r\nthree\r\nfour\r\nfive\r\nsix\r\n",
       {"one", "\x1b[1m----\r\x1b[2Cab", "three", "four", "five", "six"}},
      {"one\ntwo\nth\rree\nfour\nfive\nsix", {"one", "two", "th\rree", "four", "five", "six"}},
  };
  for (const Case& c : cases) {
    Site site(2);
    WriteFile(site / "ZARNIKT.ANS", c.text);
    Result r = RunIn(site, {});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string alert;
    for (size_t k = 0; k < 6; ++k) {
      alert += c.lines[k] + (k == 2 ? "Unknown" + kLogonMessage + "0" : "") + "\r\n";
    }
    EXPECT_EQ(ReadFile(site.NodeFile(1)), alert);
    EXPECT_EQ(ReadFile(site.NodeFile(2)), alert);
  }
}

TEST(BadTemplates, BinaryBytesAreCopiedByteForByte) {
  Site site(2);
  std::string lines[6];
  for (int k = 0; k < 6; ++k) {
    for (int b = 0; b < 256; ++b) {
      const char byte = char((b + k * 37) % 256);
      if (byte != '\r' && byte != '\n') lines[k] += byte;
    }
  }
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  WriteFile(site / "ZARNIKT.ANS", text + "a seventh line is never read\r\n");
  Result r = RunIn(site, {});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string alert;
  for (int k = 0; k < 6; ++k) {
    alert += lines[k] + (k == 2 ? "Unknown" + kLogonMessage + "0" : "") + "\r\n";
  }
  EXPECT_EQ(ReadFile(site.NodeFile(1)), alert);
  EXPECT_EQ(ReadFile(site.NodeFile(2)), alert);
}

// FIFOs and directories where files belong: each refused at once. ZK.CFG
// and the templates are only read (opened), a NODE file appended to.
TEST(NotAFile, FifosAndDirectoriesAreRefusedWithoutHanging) {
  enum Kind { kFifo, kFifoWithReader, kDirectory };
  struct Case {
    std::string name;  // relative to the site
    Kind kind;
    int exit_code;
    std::string reason;  // the report's end, after "cannot open PATH: " or "cannot append to PATH: "
    int posted;          // nodes 1..posted got the alert
  };
  const std::string dir = "a directory, not a regular file";
  const std::vector<Case> cases = {
      {"ZK.CFG", kFifo, 1, "not a regular file", 0},
      {"ZK.CFG", kFifoWithReader, 1, "not a regular file", 0},
      {"ZK.CFG", kDirectory, 1, dir, 0},
      {"ZARNIKT.ANS", kFifo, 1, "not a regular file", 0},
      {"ZARNIKT.ANS", kDirectory, 1, dir, 0},
      {"ZARNIKT.ASC", kFifoWithReader, 1, "not a regular file", 0},
      {"ZARNIKT.ASC", kDirectory, 1, dir, 0},
      {"sem/NODE2.RA", kFifo, 1, "not a regular file", 1},
      {"sem/NODE2.RA", kFifoWithReader, 1, "not a regular file", 1},
      {"sem/NODE2.RA", kDirectory, 1, "Is a directory", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " as kind " + std::to_string(c.kind));
    Site site;
    const std::string path = site / c.name;
    std::filesystem::remove(path);
    int reader = -1;
    if (c.kind == kDirectory) {
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    } else {
      ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
      if (c.kind == kFifoWithReader) reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    }
    Result r = RunIn(site, {});
    if (reader >= 0) close(reader);
    EXPECT_EQ(r.exit_code, c.exit_code);
    const bool node_file = c.name.starts_with("sem/");
    EXPECT_EQ(r.err, std::string("ZK120LI: ") + (node_file ? "cannot append to " : "cannot open ") +
                         path + ": " + c.reason + "\n");
    for (int n = 1; n <= 3; ++n) {
      if (site.NodeFile(n) == path) continue;
      EXPECT_EQ(ReadFile(site.NodeFile(n)), n <= c.posted ? kLocalAlert : "") << n;
    }
  }
}

TEST(NotAFile, ADropFileThatIsAFifoOrADirectoryIsNotFound) {
  for (bool fifo : {true, false}) {
    Site site;
    const std::string path = site / "DOOR.SYS";
    ASSERT_EQ(fifo ? mkfifo(path.c_str(), 0666) : mkdir(path.c_str(), 0755), 0);
    Result r = RunIn(site, {path});
    EXPECT_EQ(r.exit_code, 0);
    std::string upper = path;
    for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(r.out, "\nERROR: " + upper + " not found or BBS type not recognized\n");
    EXPECT_TRUE(r.err.starts_with(
        "ZK120LI: cannot read the drop file " + path + ": " +
        (fifo ? "not a regular file" : "a directory, not a regular file") + "; the BBS writes"))
        << r.err;
    EXPECT_EQ(ListDir(site.sem()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace zk::testing
