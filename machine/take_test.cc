// Taking a node file's alerts: what goes out, what stays and where, the
// lock, links, and the spool a killed take leaves behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "machine/files.h"
#include "machine/process_ancestry.h"
#include "machine/take_test_support.h"
#include "tests/file_test_support.h"

namespace zk {
namespace {

using testing::ListDir;
using testing::WrittenAgo;
using testing::ReadFile;
using testing::Reader;
using testing::TempDir;
using testing::WriteFile;

// Six lines, as an alert is; `n` tells them apart, `pad` makes them longer.
std::string Alert(int n, size_t pad = 0) {
  std::string a;
  for (int line = 1; line <= 6; ++line) {
    a += "alert " + std::to_string(n) + " line " + std::to_string(line);
    if (line == 3) a += std::string(pad, '.');
    a += "\r\n";
  }
  return a;
}

std::string Alerts(int from, int to, size_t pad = 0) {
  std::string all;
  for (int n = from; n <= to; ++n) all += Alert(n, pad);
  return all;
}

// Whether another process could take the file's lock at this moment.
bool LockedByAnother(const std::string& path) {
  pid_t child = fork();
  if (child == 0) {
    int fd = open(path.c_str(), O_RDWR);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    _exit(fd >= 0 && fcntl(fd, F_SETLK, &lock) != 0 ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WEXITSTATUS(status) == 1;
}

class Taking : public ::testing::Test {
 protected:
  std::string node() const { return dir / "NODE2.RA"; }
  // Nothing but the node file is left in the directory.
  void ExpectNoSpool() const {
    for (const std::string& name : ListDir(dir.path())) {
      EXPECT_EQ(name, "NODE2.RA") << "left behind";
    }
  }
  TempDir dir;
};

TEST_F(Taking, HandsOutWholeAlertsInBatchesWithoutTheLockAndEmptiesTheFile) {
  WriteFile(node(), Alerts(1, 50));
  Reader reader;
  bool locked_while_written = false;
  reader.on_write = [&] { locked_while_written |= LockedByAnother(node()); };
  TakeOutcome outcome = TakeAlerts(node(), reader, 1000);
  EXPECT_EQ(reader.got, Alerts(1, 50));
  EXPECT_EQ(outcome.alerts_taken, 50u);
  EXPECT_FALSE(outcome.cut_short);
  EXPECT_FALSE(locked_while_written) << "the node file was locked while the reader was written to";
  for (const std::string& batch : reader.batches) {
    EXPECT_LE(batch.size(), 1000u);
    size_t at = 0;
    while (at < batch.size()) at = AlertEnd(batch, at);
    EXPECT_EQ(at, batch.size()) << "a batch that ends inside an alert";
  }
  EXPECT_EQ(ReadFile(node()), "");
  ExpectNoSpool();
  // Nothing there: nothing handed out, and no file made.
  std::remove(node().c_str());
  Reader none;
  EXPECT_EQ(TakeAlerts(node(), none, 1000).alerts_taken, 0u);
  EXPECT_TRUE(none.batches.empty());
  EXPECT_TRUE(ListDir(dir.path()).empty());
}

TEST_F(Taking, WhatWasNotWrittenOutGoesBackWholeInFrontOfWhatCameMeanwhile) {
  struct Case {
    const char* name;
    size_t limit;   // what the reader takes before it is gone
    int first_kept; // the alert the node file starts with afterwards
  };
  const size_t one = Alert(1).size();
  const Case cases[] = {
      {"NothingTaken", 0, 1},
      {"CutInsideTheThirdAlert", 2 * one + 7, 3},
      {"CutRightAfterTheFifth", 5 * one, 6},
  };
  for (const Case& c : cases) {
    WriteFile(node(), Alerts(1, 10));
    Reader reader;
    reader.limit = c.limit;
    // Another node posts while the alerts are written out.
    reader.on_write = [&] {
      if (reader.batches.empty()) AppendLocked(node(), Alert(99));
    };
    TakeOutcome outcome = TakeAlerts(node(), reader, one);
    EXPECT_TRUE(outcome.cut_short) << c.name;
    EXPECT_TRUE(outcome.kept) << c.name;
    EXPECT_EQ(outcome.alerts_taken, uint64_t(c.first_kept - 1)) << c.name;
    EXPECT_EQ(ReadFile(node()), Alerts(c.first_kept, 10) + Alert(99)) << c.name;
    ExpectNoSpool();
  }
}

TEST_F(Taking, AReaderStillThereGetsWhatItHasNotReadYet) {
  // The system says 3 bytes are unread, and the reader is still there: they
  // reach it, so nothing goes back.
  struct Slow : Reader {
    std::optional<uint64_t> Unread() override { return 3; }
  } reader;
  WriteFile(node(), Alerts(1, 4));
  TakeOutcome outcome = TakeAlerts(node(), reader, 4096);
  EXPECT_FALSE(outcome.kept);
  EXPECT_EQ(ReadFile(node()), "");
  // Gone with them unread: the alert they belong to stays.
  struct Left : Reader {
    std::optional<uint64_t> Unread() override { return 3; }
    bool ReaderGone() override { return true; }
  } left;
  WriteFile(node(), Alerts(1, 4));
  outcome = TakeAlerts(node(), left, 4096);
  EXPECT_TRUE(outcome.kept);
  EXPECT_EQ(ReadFile(node()), Alert(4));
}

TEST_F(Taking, AnAlertLongerThanABatchGoesOutAloneAndALineWithoutAnEndInPieces) {
  WriteFile(node(), Alert(1) + Alert(2, 5000) + Alert(3));
  Reader reader;
  TakeAlerts(node(), reader, 4096);
  ASSERT_EQ(reader.batches.size(), 3u);
  EXPECT_EQ(reader.batches[1], Alert(2, 5000));
  // Bytes with no line ends at all still go, in bounded pieces.
  const std::string junk(3 * 1024 * 1024, 'x');
  WriteFile(node(), junk);
  Reader junk_reader;
  TakeAlerts(node(), junk_reader, 4096);
  EXPECT_EQ(junk_reader.got, junk);
  for (const std::string& batch : junk_reader.batches) EXPECT_LE(batch.size(), 1024u * 1024u);
}

TEST_F(Taking, LinksInPlaceOfTheNodeFileAreRefusedAndLeftAlone) {
  WriteFile(dir / "profile", "keep\r\n");
  for (bool hard : {false, true}) {
    std::remove(node().c_str());
    if (hard) {
      ASSERT_EQ(link((dir / "profile").c_str(), node().c_str()), 0);
    } else {
      ASSERT_EQ(symlink((dir / "profile").c_str(), node().c_str()), 0);
    }
    Reader reader;
    try {
      TakeAlerts(node(), reader, 4096);
      ADD_FAILURE() << "no error for a " << (hard ? "hard" : "symbolic") << " link";
    } catch (const IoError& e) {
      EXPECT_NE(e.reason().find(hard ? "a hard link" : "a symbolic link"), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(reader.got, "");
    EXPECT_EQ(ReadFile(dir / "profile"), "keep\r\n");
  }
}

TEST_F(Taking, TheSpoolOfAKilledTakeGoesBackInFrontAtTheNextTake) {
  // A take killed while writing out: its spool holds alerts 1..6, of which
  // 1 and 2 were read; alerts 7 and 8 were posted after it.
  const std::string alerts = Alerts(1, 6);
  char header[49];
  std::snprintf(header, sizeof header, "ZKTAKE1 %016zx %016zx      \n", 2 * Alert(1).size(),
                alerts.size());
  WriteFile(dir / ".NODE2.RA.4194305.take", header + alerts);
  WriteFile(node(), Alerts(7, 8));
  EXPECT_TRUE(HoldsBytes(node()));
  Reader reader;
  TakeAlerts(node(), reader, 4096);
  EXPECT_EQ(reader.got, Alerts(3, 8));
  EXPECT_EQ(ReadFile(node()), "");
  ExpectNoSpool();
  // Even when the node file has gone meanwhile.
  WriteFile(dir / ".NODE2.RA.4194305.take", header + alerts);
  std::remove(node().c_str());
  EXPECT_TRUE(HoldsBytes(node()));
  Reader again;
  TakeAlerts(node(), again, 4096);
  EXPECT_EQ(again.got, Alerts(3, 6));
  // A spool that is none is named, and taken for nothing.
  WriteFile(dir / ".NODE2.RA.7.take", std::string(60, 'z'));
  WriteFile(node(), Alert(1));
  Reader refused;
  EXPECT_THROW(TakeAlerts(node(), refused, 4096), IoError);
  EXPECT_EQ(refused.got, "");
  EXPECT_EQ(ReadFile(node()), Alert(1));
}

// What the logon saw in the node file is dropped at the take only when it is
// certainly older than the call: the logon and the take share a process (the
// BBS's node process) that started after the file was last written to, and
// the file still begins with those bytes. Whatever came after the logon goes
// out, and every take forgets the note.
TEST_F(Taking, WhatTheLogonFoundIsDroppedOnlyWhenCertainlyOlderThanTheCall) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Booted three days ago; the node process (pid 10) started an hour ago.
  constexpr uint64_t kHourAgo = (3 * 86400 - 3600) * 100;
  Ancestry logon;
  logon.boot = "boot-1";
  logon.boot_time_ns = (int64_t(now.tv_sec) - 3 * 86400) * 1000000000;
  logon.line = {{40, kHourAgo + 5000}, {10, kHourAgo}, {1, 1}};
  Ancestry show = logon;
  show.line = {{41, kHourAgo + 9000}, {10, kHourAgo}, {1, 1}};
  struct Case {
    const char* name;
    int written_ago;                        // the old alerts' last write, seconds before now
    std::function<void(Ancestry&)> caller;  // how the take's ancestry differs
    std::function<void(const std::string&)> after_logon;  // what happens to the file then
    bool dropped;
  };
  const Case cases[] = {
      {"LeftTwoHoursBeforeTheCall", 7200, nullptr, nullptr, true},
      // Posted 30 minutes ago, after the node process started: this call's.
      {"PostedAfterTheNodeProcessStarted", 1800, nullptr, nullptr, false},
      // Within the clocks' margin of the process start.
      {"PostedJustBeforeTheNodeProcessStarted", 3630, nullptr, nullptr, false},
      // Each door run in a process of its own, the BBS's started at boot:
      // only what is older than the boot could be dropped.
      {"NoProcessSharedButTheFirst", 7200,
       [](Ancestry& a) { a.line = {{50, kHourAgo + 9000}, {1, 1}}; }, nullptr, false},
      {"AProcessNumberUsedAgain", 7200,
       [](Ancestry& a) { a.line = {{41, kHourAgo + 9000}, {10, kHourAgo + 8000}, {1, 1}}; },
       nullptr, false},
      {"AnotherBoot", 7200, [](Ancestry& a) { a.boot = "boot-2"; }, nullptr, false},
      // Posted during the call, then a time server stepped the clock two
      // hours on: the boot now seems to have come two hours later.
      {"TheClockSteppedOnAfterTheLogon", 1800,
       [](Ancestry& a) { a.boot_time_ns += int64_t(7200) * 1000000000; }, nullptr, false},
      // A BBS that shows and erases NODE files with no lock, then another
      // alert of the same length.
      {"EmptiedAndFilledAgain", 7200, nullptr,
       [](const std::string& path) { WriteFile(path, Alerts(7, 8)); }, false},
      // Erased, and the same alerts posted again.
      {"ErasedAndTheSameAlertsPostedAgain", 7200, nullptr,
       [](const std::string& path) {
         std::remove(path.c_str());
         AppendLocked(path, Alerts(1, 2));
       },
       false},
      {"TheNoteCutShort", 7200, nullptr,
       [](const std::string& path) {
         const std::string note = ReadFile(path.substr(0, path.rfind('/')) + "/.NODE2.RA.logon");
         WriteFile(path.substr(0, path.rfind('/')) + "/.NODE2.RA.logon", note.substr(0, 30));
       },
       false},
  };
  for (const Case& c : cases) {
    WriteFile(node(), Alerts(1, 2));
    ASSERT_TRUE(WrittenAgo(node(), c.written_ago));
    NoteLogon(node(), logon);
    if (c.after_logon) c.after_logon(node());
    const std::string before = ReadFile(node());
    // Posted during the call, after the logon.
    AppendLocked(node(), Alert(3));
    Ancestry caller = show;
    if (c.caller) c.caller(caller);
    Reader reader;
    TakeOutcome outcome = TakeAlerts(node(), reader, 1000, &caller);
    EXPECT_EQ(reader.got, (c.dropped ? "" : before) + Alert(3)) << c.name;
    EXPECT_EQ(outcome.alerts_dropped, c.dropped ? 2u : 0u) << c.name;
    EXPECT_EQ(outcome.alerts_taken, c.dropped ? 1u : 3u) << c.name;
    EXPECT_EQ(ReadFile(node()), "") << c.name;
    ExpectNoSpool();
  }

  // Nothing but old alerts: all dropped, nothing written out, no spool.
  WriteFile(node(), Alerts(1, 3));
  ASSERT_TRUE(WrittenAgo(node(), 7200));
  NoteLogon(node(), logon);
  Reader reader;
  TakeOutcome outcome = TakeAlerts(node(), reader, 1000, &show);
  EXPECT_EQ(outcome.alerts_dropped, 3u);
  EXPECT_TRUE(reader.batches.empty());
  EXPECT_EQ(ReadFile(node()), "");
  ExpectNoSpool();

  // A take without a caller (a plug-in's) writes everything out and forgets
  // the note: the same bytes posted again are not dropped later.
  WriteFile(node(), Alerts(1, 2));
  ASSERT_TRUE(WrittenAgo(node(), 7200));
  NoteLogon(node(), logon);
  Reader plain;
  EXPECT_EQ(TakeAlerts(node(), plain, 1000).alerts_taken, 2u);
  ExpectNoSpool();
  WriteFile(node(), Alerts(1, 2));
  Reader again;
  EXPECT_EQ(TakeAlerts(node(), again, 1000, &show).alerts_dropped, 0u);
  EXPECT_EQ(again.got, Alerts(1, 2));

  // A logon that finds the node file empty or missing leaves no note, and
  // removes one an earlier call left.
  WriteFile(node(), Alerts(1, 2));
  NoteLogon(node(), logon);
  WriteFile(node(), "");
  NoteLogon(node(), logon);
  ExpectNoSpool();
  std::remove(node().c_str());
  NoteLogon(node(), logon);
  EXPECT_TRUE(ListDir(dir.path()).empty());
}

}  // namespace
}  // namespace zk
