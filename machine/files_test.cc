#include "machine/files.h"
#include "machine/signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "tests/file_test_support.h"

namespace zk {
namespace {

using testing::ListDir;
using testing::ReadFile;
using testing::RunUnprivileged;
using testing::TempDir;
using testing::WriteFile;

std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Backslashed(std::string s) {
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

// Reads every line of a file's content.
std::vector<std::string> Lines(const TempDir& dir, const std::string& content,
                               LineEnds ends = LineEnds::kCrLfLfOrCr) {
  WriteFile(dir / "F", content);
  LineReader reader(dir / "F", ends);
  std::vector<std::string> lines;
  while (!reader.AtEnd()) lines.push_back(reader.ReadLine());
  return lines;
}

class DosNames : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir((dir / "bbs").c_str(), 0755);
    mkdir((dir / "bbs/node1").c_str(), 0755);
    WriteFile(dir / "bbs/node1/door.sys", "x");
  }
  TempDir dir;
};

TEST_F(DosNames, FindsEveryComponentCaseBlind) {
  // The program upper-cases the drop-file path; the whole path, temp
  // directory and all, must still find the lower-case file.
  EXPECT_EQ(ResolveDosPath(Upper(dir / "bbs/node1/door.sys")), dir / "bbs/node1/door.sys");
  EXPECT_TRUE(DosFileExists(Upper(dir / "bbs/node1/door.sys")));
}

TEST_F(DosNames, TurnsBackslashesIntoSlashes) {
  EXPECT_EQ(ResolveDosPath(Backslashed(dir / "BBS/NODE1/DOOR.SYS")), dir / "bbs/node1/door.sys");
  // A semaphore directory given with a trailing backslash doubles the slash.
  EXPECT_EQ(ResolveDosPath(dir.path() + "\\BBS\\\\NODE3.RA"), dir / "bbs//NODE3.RA");
}

TEST_F(DosNames, KeepsTheRestOfANewNameAsWritten) {
  EXPECT_EQ(ResolveDosPath(dir / "BBS/SEM/NODE3.RA"), dir / "bbs/SEM/NODE3.RA");
  EXPECT_EQ(ResolveDosPath(dir / "BBS/NODE1/NODE1.RA"), dir / "bbs/node1/NODE1.RA");
  EXPECT_EQ(ResolveDosPath("NOSUCH.CFG"), "NOSUCH.CFG");
}

TEST_F(DosNames, PrefersTheExactSpellingAndThenTheFirstByByteOrder) {
  WriteFile(dir / "bbs/ZK.CFG", "exact");
  WriteFile(dir / "bbs/zk.cfg", "lower");
  EXPECT_EQ(ResolveDosPath(dir / "bbs/ZK.CFG"), dir / "bbs/ZK.CFG");
  WriteFile(dir / "bbs/Zk.Cfg", "mixed");
  EXPECT_EQ(ResolveDosPath(dir / "bbs/ZK.cfg"), dir / "bbs/ZK.CFG");
  unlink((dir / "bbs/ZK.CFG").c_str());
  EXPECT_EQ(ResolveDosPath(dir / "bbs/ZK.cfg"), dir / "bbs/Zk.Cfg");
}

TEST_F(DosNames, AnExistingLowerCaseNodeFileIsAppendedTo) {
  WriteFile(dir / "bbs/node1.ra", "old\r\n");
  AppendLocked(Backslashed(dir / "BBS/NODE1.RA"), "new\r\n");
  EXPECT_EQ(ReadFile(dir / "bbs/node1.ra"), "old\r\nnew\r\n");
  EXPECT_FALSE(testing::FileExists(dir / "bbs/NODE1.RA"));
}

// The semaphore directory is resolved and listed once for all the nodes; each
// node's file must still come out as ResolveDosPath finds it.
TEST_F(DosNames, ADirectoryResolvesItsFilesAsTheWholeNameWould) {
  mkdir((dir / "bbs/sem").c_str(), 0755);
  for (const char* name :
       {"NODE1.RA", "node2.ra", "node3.ra", "Node3.Ra", "node4.ra", "NODE4.RA"}) {
    WriteFile(dir / "bbs/sem/" + name, "");
  }
  const std::string sem = Backslashed(dir / "BBS/SEM");
  for (const std::string& dos_dir :
       {sem, sem + "\\", dir / "bbs/sem", Backslashed(dir / "BBS/NOSUCH"), std::string()}) {
    DosDirectory directory(dos_dir);
    for (const char* name :
         {"NODE1.RA", "NODE2.RA", "NODE3.RA", "NODE4.RA", "NODE5.RA", "node1.ra"}) {
      const std::string dos_name = dos_dir + "\\" + name;
      EXPECT_EQ(directory.Resolve(dos_name), ResolveDosPath(dos_name)) << dos_name;
    }
    const std::string elsewhere = Backslashed(dir / "BBS/NODE1/DOOR.SYS");
    EXPECT_EQ(directory.Resolve(elsewhere), ResolveDosPath(elsewhere));
  }
  DosDirectory directory(sem);
  EXPECT_EQ(directory.Resolve(sem + "\\NODE2.RA"), dir / "bbs/sem/node2.ra");
  EXPECT_EQ(directory.Resolve(sem + "\\NODE3.RA"), dir / "bbs/sem/Node3.Ra");
  EXPECT_EQ(directory.Resolve(sem + "\\NODE4.RA"), dir / "bbs/sem/NODE4.RA");
  EXPECT_EQ(directory.Resolve(sem + "\\NODE5.RA"), dir / "bbs/sem/NODE5.RA");

  AppendLocked(directory, sem + "\\NODE2.RA", "alert\r\n");
  AppendLocked(directory, sem + "\\NODE5.RA", "alert\r\n");
  EXPECT_EQ(ReadFile(dir / "bbs/sem/node2.ra"), "alert\r\n");
  EXPECT_EQ(ReadFile(dir / "bbs/sem/NODE5.RA"), "alert\r\n");
}

TEST_F(DosNames, FileExistsOnlyForRegularFilesAndNeverOpensThem) {
  mkfifo((dir / "bbs/FIFO.SYS").c_str(), 0644);
  EXPECT_TRUE(DosFileExists(dir / "bbs/node1/DOOR.SYS"));
  EXPECT_FALSE(DosFileExists(dir / "bbs/node1"));
  EXPECT_FALSE(DosFileExists(dir / "bbs/FIFO.SYS"));  // would hang if it were opened
  EXPECT_FALSE(DosFileExists(dir / "bbs/node1/CHAIN.TXT"));
  EXPECT_FALSE(DosFileExists(""));
}

TEST_F(DosNames, WildcardsInTheLastComponentMatchAnyFile) {
  mkdir((dir / "bbs/node1/DIR.SYS").c_str(), 0755);
  struct Case {
    const char* name;
    bool exists;
  } cases[] = {
      {"DOOR.*", true}, {"*.SYS", true},  {"D??R.SYS", true},
      {"*.*", true},    {"*.TXT", false}, {"DI?.SYS", false},  // only a directory matches
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DosFileExists(dir / "BBS/NODE1/" + c.name), c.exists) << c.name;
  }
}

class LineReading : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(LineReading, EndsALineAtCrLfLfOrCr) {
  using V = std::vector<std::string>;
  struct Case {
    std::string content;
    V lines;
  } cases[] = {
      {"a\r\nb\r\n", V{"a", "b"}},
      {"a\nb\n", V{"a", "b"}},
      {"a\rb\r", V{"a", "b"}},
      {"a\r\n\r\nb", V{"a", "", "b"}},
      {"a\n\rb", V{"a", "", "b"}},  // LF then CR is two line ends
      {"a\r\r\nb", V{"a", "", "b"}},
      {std::string("N\0L\r\n", 5), V{std::string("N\0L", 3)}},
      {"", V{}},
      {"\r\n", V{""}},
  };
  for (const Case& c : cases) EXPECT_EQ(Lines(dir, c.content), c.lines) << c.content;
}

TEST_F(LineReading, ACrLfSplitAcrossReadsIsOneLineEnd) {
  // The reader takes 64 KiB at a time; put the CR last in the first piece.
  std::string first(65535, 'x');
  WriteFile(dir / "F", first + "\r\nnext\r\n");
  for (LineEnds ends : {LineEnds::kCrLfLfOrCr, LineEnds::kCrLfOrLf}) {
    LineReader reader(dir / "F", ends, first.size());
    EXPECT_EQ(reader.ReadLine(), first);
    EXPECT_EQ(reader.ReadLine(), "next");
    EXPECT_TRUE(reader.AtEnd());
  }
}

TEST_F(LineReading, TemplateLinesEndAtCrLfOrLfAndKeepALoneCr) {
  using V = std::vector<std::string>;
  const std::pair<std::string, V> cases[] = {
      {"a\r\nb\r\n", V{"a", "b"}},
      {"a\nb\n", V{"a", "b"}},
      {"over\rprint\r\nb", V{"over\rprint", "b"}},  // art that overprints its line
      {"a\r\r\nb", V{"a\r", "b"}},
      {"a\rb\r", V{"a\rb\r"}},  // a lone CR at the very end stays too
      {"\r\n\n", V{"", ""}},
  };
  for (const auto& [content, lines] : cases) {
    EXPECT_EQ(Lines(dir, content, LineEnds::kCrLfOrLf), lines) << content;
  }
}

TEST_F(LineReading, ALongLineKeepsItsFirstBytesAndTheNextLineIsReadAsUsual) {
  // Longer than a read, with the line end in a later read.
  std::string big(3 << 20, 'M');
  for (LineEnds ends : {LineEnds::kCrLfLfOrCr, LineEnds::kCrLfOrLf}) {
    WriteFile(dir / "F", "one\r\n" + big + "\r\nthree");
    LineReader reader(dir / "F", ends, 100);
    EXPECT_EQ(reader.ReadLine(), "one");
    EXPECT_EQ(reader.ReadLine(), std::string(100, 'M'));
    EXPECT_EQ(reader.ReadLine(), "three");
    EXPECT_TRUE(reader.AtEnd());
  }
  // The default keeps the first 4 KiB.
  EXPECT_EQ(Lines(dir, big + "\n")[0], std::string(kMaxLineBytes, 'M'));
}

TEST_F(LineReading, HundredsOfMegabytesWithNoLineEndAreOneLineReadInBoundedMemory) {
  // A sparse file: 512 MiB of NULs that takes no disk. Read under a
  // limit on the address space far below its size.
  const std::string path = dir / "HUGE";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, off_t(512) << 20), 0);
  close(fd);
  pid_t pid = fork();
  if (pid == 0) {
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's shadow memory needs the address space
    // 128 MiB more than the test already maps.
    unsigned long pages = 0;
    if (FILE* statm = fopen("/proc/self/statm", "r")) {
      if (fscanf(statm, "%lu", &pages) != 1) pages = 0;
      fclose(statm);
    }
    rlim_t bytes = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(128) << 20);
    rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_AS, &limit);
#endif
    LineReader reader(path);
    std::string line = reader.ReadLine();
    _exit(line == std::string(kMaxLineBytes, '\0') && reader.AtEnd() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(LineReading, ReadingPastTheEndNamesTheFileAndTheLine) {
  WriteFile(dir / "SHORT.TXT", "1\r\n2\r\n");
  LineReader reader(dir / "short.txt");
  reader.ReadLine();
  reader.ReadLine();
  EXPECT_TRUE(reader.AtEnd());
  try {
    reader.ReadLine();
    FAIL() << "no IoError";
  } catch (const IoError& e) {
    EXPECT_EQ(e.file(), dir / "SHORT.TXT");
    EXPECT_EQ(std::string(e.what()),
              "cannot read " + dir / "SHORT.TXT" + ": the file ends before line 3");
  }
}

TEST_F(LineReading, RefusesFifosAndDirectoriesWithoutHanging) {
  mkfifo((dir / "FIFO").c_str(), 0644);
  mkdir((dir / "DIR").c_str(), 0755);
  EXPECT_THROW(LineReader(dir / "FIFO"), IoError);
  EXPECT_THROW(LineReader(dir / "DIR"), IoError);
  EXPECT_THROW(LineReader(dir / "MISSING"), IoError);
  EXPECT_THROW(ReadFilePrefix(dir / "FIFO", 127), IoError);
}

TEST_F(LineReading, ReadFilePrefixWantsTheWholePrefix) {
  WriteFile(dir / "P", std::string("12\0"
                                   "45",
                                   5));
  EXPECT_EQ(ReadFilePrefix(dir / "P", 3), std::string("12\0", 3));
  EXPECT_EQ(ReadFilePrefix(dir / "P", 5).size(), 5u);
  try {
    ReadFilePrefix(dir / "P", 127);
    FAIL() << "no IoError";
  } catch (const IoError& e) {
    EXPECT_EQ(e.reason(), "the file ends before byte 127");
  }
}

class CheckingFiles : public ::testing::Test {
 protected:
  TempDir dir;
};

// A check only looks: an empty file stays for the sysop to fill, a missing
// one is not created.
TEST_F(CheckingFiles, AnswersWhetherThereIsContentAndNeverCreatesOrRemoves) {
  WriteFile(dir / "FULL", "x");
  WriteFile(dir / "EMPTY", "");
  EXPECT_TRUE(CheckFile(dir / "full"));
  EXPECT_EQ(ReadFile(dir / "FULL"), "x");
  EXPECT_FALSE(CheckFile(dir / "EMPTY"));
  EXPECT_FALSE(CheckFile(dir / "MISSING"));
  EXPECT_FALSE(CheckFile(dir / "NO_DIR/MISSING"));
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"EMPTY", "FULL"}));
  EXPECT_EQ(ReadFile(dir / "EMPTY"), "");
}

// Reading is all a check needs: a read-only template passes; a file that
// cannot be read, a directory or a FIFO is an IoError naming it, and the FIFO
// does not hold the check.
TEST_F(CheckingFiles, WhatCannotBeReadAsAFileIsAnIoError) {
  WriteFile(dir / "RO.CFG", "x");
  chmod((dir / "RO.CFG").c_str(), 0444);
  WriteFile(dir / "SHUT.CFG", "x");
  chmod((dir / "SHUT.CFG").c_str(), 0);
  mkdir((dir / "DIR").c_str(), 0755);
  mkfifo((dir / "FIFO").c_str(), 0666);
  int result = RunUnprivileged([&] {
    if (!CheckFile(dir / "RO.CFG")) return 100;
    int failures = 0;
    for (const char* name : {"SHUT.CFG", "DIR", "FIFO"}) {
      try {
        CheckFile(dir / name);
      } catch (const IoError&) {
        ++failures;
      }
    }
    return failures;
  });
  EXPECT_EQ(result, 3);
  EXPECT_EQ(ReadFile(dir / "RO.CFG"), "x");
}

// A sysop copies a new template over the old (cp truncates, then writes) or
// renames one into place while doors check it: the file is never taken
// away, whatever moment a check meets it empty.
TEST_F(CheckingFiles, ACopyOrRenameOverTheFileWhileDoorsCheckItLeavesIt) {
  const std::string path = dir / "ZARNIKT.ANS";
  WriteFile(path, "old\r\n");
  std::vector<pid_t> doors;
  for (int k = 0; k < 4; ++k) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) {
        try {
          CheckFile(path);
        } catch (const IoError&) {
          _exit(1);
        }
      }
    }
    doors.push_back(pid);
  }
  int lost = 0;
  for (int round = 0; round < 400; ++round) {
    if (round % 2 == 0) {
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      sched_yield();
      ASSERT_EQ(write(fd, "new\r\n", 5), 5);
      close(fd);
    } else {
      const std::string part = dir / "ZARNIKT.NEW";
      WriteFile(part, "");  // as an editor that makes the file first and fills it after
      int fd = open(part.c_str(), O_WRONLY | O_APPEND);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(rename(part.c_str(), path.c_str()), 0);
      sched_yield();
      ASSERT_EQ(write(fd, "new\r\n", 5), 5);
      close(fd);
    }
    if (access(path.c_str(), F_OK) != 0) {
      ++lost;
      WriteFile(path, "old\r\n");
    }
  }
  for (pid_t pid : doors) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(ReadFile(path), "new\r\n");
}

class Appending : public ::testing::Test {
 protected:
  // A failed assertion must not leave the children behind.
  void TearDown() override {
    for (pid_t pid : {locker_, appender_}) {
      if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  }
  // A child process that holds the lock on `path` until Release().
  void HoldLock(const std::string& path) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release_), 0);
    locker_ = fork();
    if (locker_ == 0) {
      close(release_[1]);
      int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      if (fd < 0 || fcntl(fd, F_SETLKW, &lock) != 0) _exit(1);
      char c = 0;
      (void)!write(ready[1], &c, 1);
      (void)!read(release_[0], &c, 1);
      _exit(0);
    }
    close(ready[1]);
    close(release_[0]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
  }
  void Release() {
    close(release_[1]);
    waitpid(locker_, nullptr, 0);
    locker_ = -1;
  }
  // Starts AppendLocked in a child; its exit status comes from Finish().
  void StartAppend(const std::string& name, const std::string& bytes) {
    StartAppender([&] { AppendLocked(name, bytes); });
  }
  // Starts appends of its own in a child, with the signal dispositions a BBS
  // hands over and the door's handlers: exit 0, 1 on an IoError.
  void StartAppender(const std::function<void()>& appends) {
    appender_ = fork();
    if (appender_ == 0) {
      close(release_[1]);  // the locker must see the release from the test alone
      testing::DefaultSignals();
      InstallSignalHandlers();
      try {
        appends();
      } catch (const IoError&) {
        _exit(1);
      }
      _exit(0);
    }
  }
  // True when the appender ends within `ms` milliseconds.
  bool AppenderEndsWithin(int ms) {
    for (int waited = 0; waited < ms; waited += 10) {
      int status;
      if (waitpid(appender_, &status, WNOHANG) == appender_) {
        appender_status_ = status;
        appender_ = -1;
        return true;
      }
      poll(nullptr, 0, 10);  // waiting for the child process
    }
    return false;
  }

  TempDir dir;
  pid_t locker_ = -1, appender_ = -1;
  int release_[2] = {-1, -1};
  int appender_status_ = -1;
};

TEST_F(Appending, CreatesOrAppendsInOnePiece) {
  AppendLocked(dir / "NODE1.RA", "one\r\n");
  AppendLocked(dir / "NODE1.RA", "two\r\n");
  EXPECT_EQ(ReadFile(dir / "NODE1.RA"), "one\r\ntwo\r\n");
}

TEST_F(Appending, WaitsForTheLockOfAnotherProcess) {
  WriteFile(dir / "NODE2.RA", "unread\r\n");
  HoldLock(dir / "NODE2.RA");
  StartAppend(dir / "NODE2.RA", "alert\r\n");
  EXPECT_FALSE(AppenderEndsWithin(300));
  EXPECT_EQ(ReadFile(dir / "NODE2.RA"), "unread\r\n");
  Release();
  ASSERT_TRUE(AppenderEndsWithin(10000));
  EXPECT_EQ(appender_status_, 0);
  EXPECT_EQ(ReadFile(dir / "NODE2.RA"), "unread\r\nalert\r\n");
}

TEST_F(Appending, AFileRemovedWhileWaitingGetsItsSuccessor) {
  // The BBS deletes a node's file once it has shown it; an alert written to
  // the removed file would be lost.
  WriteFile(dir / "NODE3.RA", "shown\r\n");
  HoldLock(dir / "NODE3.RA");
  StartAppend(dir / "NODE3.RA", "alert\r\n");
  EXPECT_FALSE(AppenderEndsWithin(200));
  unlink((dir / "NODE3.RA").c_str());
  Release();
  ASSERT_TRUE(AppenderEndsWithin(10000));
  EXPECT_EQ(ReadFile(dir / "NODE3.RA"), "alert\r\n");
}

TEST_F(Appending, AFailedWriteLeavesNoPartOfTheAlert) {
  WriteFile(dir / "NODE4.RA", "old\r\n");
  // A file-size limit just past the old end makes the write stop part-way.
  // The door's own handlers are what keep SIGXFSZ from ending the process.
  int result = testing::RunInChild([&] {
    InstallSignalHandlers();
    struct rlimit limit = {10, 10};
    setrlimit(RLIMIT_FSIZE, &limit);
    try {
      AppendLocked(dir / "NODE4.RA", std::string(100, 'A'));
    } catch (const IoError& e) {
      return std::string(e.what()).find("cannot append to") == 0 ? 0 : 2;
    }
    return 1;
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ReadFile(dir / "NODE4.RA"), "old\r\n");
}

TEST_F(Appending, RefusesFifosAndDirectoriesWithoutHanging) {
  mkfifo((dir / "NODE5.RA").c_str(), 0666);
  mkdir((dir / "NODE6.RA").c_str(), 0755);
  EXPECT_THROW(AppendLocked(dir / "NODE5.RA", "x"), IoError);
  // A FIFO with a reader opens; it must still be refused, not written.
  int reader = open((dir / "NODE5.RA").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_THROW(AppendLocked(dir / "NODE5.RA", "x"), IoError);
  char c;
  EXPECT_LE(read(reader, &c, 1), 0);
  close(reader);
  EXPECT_THROW(AppendLocked(dir / "NODE6.RA", "x"), IoError);
  EXPECT_THROW(AppendLocked(dir / "NOSUCH/NODE1.RA", "x"), IoError);
}

// The alerts of a run hold an ending signal from one append to the next, so
// that it costs no system calls a node: the signal is kept, not lost, and
// ends the process once the appends are done, or at a wait for a lock.
TEST_F(Appending, ASignalDuringTheAppendsOfARunEndsItAfterTheLastOrAtALockWait) {
  const std::string sem = dir.path();
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "NODE2.RA locked by a reader" : "no lock held");
    for (const char* name : {"NODE1.RA", "NODE2.RA", "NODE3.RA"}) WriteFile(dir / name, "");
    if (locked) HoldLock(dir / "NODE2.RA");
    StartAppender([&] {
      DosDirectory directory(sem);
      AppendLocked(directory, sem + "/NODE1.RA", "one\r\n");
      kill(getpid(), SIGTERM);
      AppendLocked(directory, sem + "/NODE2.RA", "two\r\n");
      AppendLocked(directory, sem + "/NODE3.RA", "three\r\n");
      // SIGTERM ends the process here, as the directory ends.
    });
    ASSERT_TRUE(AppenderEndsWithin(10000));
    EXPECT_TRUE(WIFSIGNALED(appender_status_) && WTERMSIG(appender_status_) == SIGTERM)
        << "status " << appender_status_;
    EXPECT_EQ(ReadFile(dir / "NODE1.RA"), "one\r\n");
    EXPECT_EQ(ReadFile(dir / "NODE2.RA"), locked ? "" : "two\r\n");
    EXPECT_EQ(ReadFile(dir / "NODE3.RA"), locked ? "" : "three\r\n");
    if (locked) Release();
  }
}

TEST_F(Appending, ManyProcessesAtOnceLoseAndMixNothing) {
  constexpr int kWriters = 24, kRecords = 20;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    if (pid == 0) {
      // Big records, so a write that did not hold the file would show.
      std::string record = "<" + std::to_string(w) + std::string(20000, char('a' + w % 26)) + ">";
      try {
        for (int r = 0; r < kRecords; ++r) AppendLocked(dir / "NODE7.RA", record);
      } catch (const IoError&) {
        _exit(1);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string all = ReadFile(dir / "NODE7.RA");
  std::vector<int> counts(kWriters);
  size_t pos = 0;
  while (pos < all.size()) {
    ASSERT_EQ(all[pos], '<');
    size_t end = all.find('>', pos);
    ASSERT_NE(end, std::string::npos);
    int w = std::stoi(all.substr(pos + 1));
    std::string expected = "<" + std::to_string(w) + std::string(20000, char('a' + w % 26)) + ">";
    ASSERT_EQ(all.compare(pos, end + 1 - pos, expected), 0) << "record at " << pos;
    ++counts[w];
    pos = end + 1;
  }
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(counts[w], kRecords) << "writer " << w;
}

class Replacing : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(Replacing, ReplacesUnderTheExistingNameAndLeavesNoTemporaryFile) {
  WriteFile(dir / "zk.cfg", "old\r\n");
  chmod((dir / "zk.cfg").c_str(), 0640);
  ReplaceFile(dir / "ZK.CFG", "C:\\RA\\SEM\r\n4\r\n");
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"zk.cfg"});
  EXPECT_EQ(ReadFile(dir / "zk.cfg"), "C:\\RA\\SEM\r\n4\r\n");
  struct stat st;
  ASSERT_EQ(stat((dir / "zk.cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  ReplaceFile(dir / "NEW.CFG", "x");
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"NEW.CFG", "zk.cfg"}));
}

TEST_F(Replacing, AFailureKeepsTheOldFileAndLeavesNoTemporaryFile) {
  WriteFile(dir / "ZK.CFG", "old\r\n");
  chmod(dir.path().c_str(), 0555);
  int result = RunUnprivileged([&] {
    try {
      ReplaceFile(dir / "ZK.CFG", "new\r\n");
    } catch (const IoError& e) {
      return e.file() == dir / "ZK.CFG" ? 0 : 2;
    }
    return 1;
  });
  chmod(dir.path().c_str(), 0755);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ReadFile(dir / "ZK.CFG"), "old\r\n");
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"ZK.CFG"});
  EXPECT_THROW(ReplaceFile(dir / "NOSUCH/ZK.CFG", "x"), IoError);
}

}  // namespace
}  // namespace zk
