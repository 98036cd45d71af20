#include "synchronet/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "synchronet/colors.h"
#include "tests/file_test_support.h"
#include "synchronet/bbs_support.h"

namespace zk {
namespace {

using testing::FileExists;
using testing::ReadFile;
using testing::SynchronetReader;
using testing::TempDir;
using testing::WriteFile;

const std::string kAlert = "\x1b[1;33mline 1\r\nJade has just logged into Node 2\r\n";
// What reaches nNNN.msg: the same in Synchronet's colour codes.
const std::string kStored = "\x01n\x01h\x01yline 1\r\nJade has just logged into Node 2\r\n\x01n";

// One node's record as Synchronet lays it out, every field but status and
// misc filled with bytes of its own, so that a stray write shows.
std::string Record(int node, uint8_t status, uint16_t misc, uint16_t user = 0) {
  std::string r(kNodeRecordSize, '\0');
  for (size_t i = 0; i < r.size(); ++i) r[i] = char(0xA0 + node * 16 + int(i));
  r[kNodeStatusAt] = char(status);
  r[kNodeMiscAt] = char(misc & 0xff);
  r[kNodeMiscAt + 1] = char(misc >> 8);
  if (user) {
    r[kNodeUserAt] = char(user & 0xff);
    r[kNodeUserAt + 1] = char(user >> 8);
  }
  return r;
}

uint16_t MiscOf(const std::string& table, int node) {
  const size_t at = size_t(node - 1) * kNodeRecordSize + kNodeMiscAt;
  return uint16_t(uint8_t(table[at]) | uint8_t(table[at + 1]) << 8);
}

// A Synchronet installation: ctrl/node.dab and data/msgs/.
class Install {
 public:
  explicit Install(const std::vector<std::string>& records) {
    std::filesystem::create_directories(dir / "ctrl");
    std::filesystem::create_directories(dir / "data/msgs");
    std::string table;
    for (const std::string& r : records) table += r;
    WriteFile(node_dab(), table);
  }
  SynchronetDirs dirs() const { return {dir / "ctrl", dir / "data"}; }
  std::string node_dab() const { return dir / "ctrl/node.dab"; }
  std::string msg(int node) const {
    return SynchronetStore::MessageFileName(dir / "data/msgs", int16_t(node));
  }
  TempDir dir;
};

TEST(SynchronetStore, OnlyNodesInUseWithAlertsOnGetTheMessageAndTheFlag) {
  struct Case {
    const char* what;
    uint8_t status;
    uint16_t misc;
    std::string before;  // nNNN.msg before the post ("" when absent)
    bool posted;         // the alert appended
    uint16_t misc_after;
  } cases[] = {
      {"waiting for a call", 0, 0, "", false, 0},
      {"at the logon prompt", 1, 0, "", false, 0},
      {"a new user signing up", 2, 0, "", false, 0},
      {"in use", 3, 0, "", true, kNodeMessageWaiting},
      {"in use, quiet", 4, 0, "", true, kNodeMessageWaiting},
      {"offline", 5, 0, "", false, 0},
      {"in use, activity alerts off", 3, kNodeAlertsOff, "", false, kNodeAlertsOff},
      {"in use, other misc bits kept", 3, 0x5104, "", true, 0x5104 | kNodeMessageWaiting},
      {"in use, a message already waiting", 3, kNodeMessageWaiting, "unread\r\n", true,
       kNodeMessageWaiting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The node under test is node 2, between two others that must not change.
    std::vector<std::string> records = {Record(1, 3, 0), Record(2, c.status, c.misc),
                                        Record(3, 4, 0)};
    Install install(records);
    if (!c.before.empty()) WriteFile(install.msg(2), c.before);
    SynchronetStore store(install.dirs(), 0);
    store.Post(2, kAlert);

    if (c.posted) {
      EXPECT_EQ(ReadFile(install.msg(2)), c.before + kStored);
    } else {
      EXPECT_EQ(FileExists(install.msg(2)), !c.before.empty());
    }
    records[1] = Record(2, c.status, c.misc_after);
    std::string expected;
    for (const std::string& r : records) expected += r;
    EXPECT_EQ(ReadFile(install.node_dab()), expected) << "node.dab changed beyond the flag";
    EXPECT_FALSE(FileExists(install.msg(1)));
    EXPECT_FALSE(FileExists(install.msg(3)));
  }
}

TEST(SynchronetStore, ANodeBeyondTheTableOrAShortRecordIsNoNode) {
  Install install({Record(1, 3, 0), Record(2, 3, 0).substr(0, 9)});
  const std::string before = ReadFile(install.node_dab());
  SynchronetStore store(install.dirs(), 0);
  store.Post(2, kAlert);
  store.Post(7, kAlert);
  EXPECT_EQ(ReadFile(install.node_dab()), before);
  EXPECT_FALSE(FileExists(install.msg(2)));
  EXPECT_FALSE(FileExists(install.msg(7)));
}

TEST(SynchronetStore, MessageFilesAreNamedWithThreeDigitsOrMore) {
  EXPECT_EQ(SynchronetStore::MessageFileName("/sbbs/data/msgs", 1), "/sbbs/data/msgs/n001.msg");
  EXPECT_EQ(SynchronetStore::MessageFileName("/sbbs/data/msgs", 42), "/sbbs/data/msgs/n042.msg");
  EXPECT_EQ(SynchronetStore::MessageFileName("/sbbs/data/msgs", 1234), "/sbbs/data/msgs/n1234.msg");
}

TEST(SynchronetStore, AMissingNodeTableOrMessageDirectoryIsReportedByName) {
  {
    Install install({Record(1, 3, 0)});
    std::filesystem::remove(install.node_dab());
    try {
      SynchronetStore store(install.dirs(), 0);
      ADD_FAILURE() << "no error";
    } catch (const IoError& e) {
      EXPECT_EQ(std::string(e.what()),
                "cannot open " + install.node_dab() + ": No such file or directory");
    }
  }
  {
    Install install({Record(1, 3, 0)});
    std::filesystem::remove_all(install.dir / "data/msgs");
    SynchronetStore store(install.dirs(), 0);
    try {
      store.Post(1, kAlert);
      ADD_FAILURE() << "no error";
    } catch (const IoError& e) {
      EXPECT_EQ(std::string(e.what()),
                "cannot append to " + install.msg(1) + ": No such file or directory");
    }
    EXPECT_EQ(MiscOf(ReadFile(install.node_dab()), 1), 0) << "a flag without a message";
  }
}

// Another process holding a lock as Synchronet takes it: an open file
// description lock, taken by retrying, on a byte range of a file.
class CompetingLocker {
 public:
  CompetingLocker(const std::string& path, off_t start, off_t length) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      // Only its own pipe ends: a copy of another locker's would keep that
      // one from ever seeing its release.
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != ready[1] && fd != release[0]) close(fd);
      }
      int fd = open(path.c_str(), O_RDWR | O_CREAT, 0666);
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = start;
      lock.l_len = length;
      while (fd >= 0 && fcntl(fd, F_OFD_SETLK, &lock) != 0) usleep(1000);
      char c = 1;
      if (write(ready[1], &c, 1) != 1) _exit(1);
      while (read(release[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char c;
    if (read(ready[0], &c, 1) != 1) std::abort();
    close(ready[0]);
  }
  ~CompetingLocker() { Release(); }
  void Release() {
    if (pid_ <= 0) return;
    close(release_);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

// Whether this process waits in the kernel for a lock on [start, end] of the
// file: a blocked request is listed in /proc/locks after "->".
bool WaitingForLock(const std::string& path, off_t start, off_t end) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  const std::string pid = std::to_string(getpid());
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") == std::string::npos) continue;
    std::istringstream fields(line.substr(line.find("->") + 2));
    std::string kind, advisory, mode, holder, device, last;
    off_t from = -1;
    fields >> kind >> advisory >> mode >> holder >> device >> from >> last;
    const std::string inode = ":" + std::to_string(st.st_ino);
    const bool same_file = device.size() > inode.size() &&
                           device.compare(device.size() - inode.size(), inode.size(), inode) == 0;
    const off_t to = last == "EOF" ? -1 : std::stoll(last);
    if (holder == pid && same_file && mode == "WRITE" && from == start && to == end) return true;
  }
  return false;
}

bool Eventually(const std::function<bool()>& fn) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
    if (fn()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(SynchronetStore, TheFlagWaitsForTheRecordLockOfThatNodeOnly) {
  Install install({Record(1, 3, 0), Record(2, 3, 0), Record(3, 3, 0)});
  // Synchronet holds node 2's record while it updates it, and node 3's.
  CompetingLocker node2(install.node_dab(), 15, 15);
  CompetingLocker node3(install.node_dab(), 30, 15);
  SynchronetStore store(install.dirs(), 0);
  std::thread post([&] { store.Post(2, kAlert); });

  EXPECT_TRUE(Eventually([&] { return WaitingForLock(install.node_dab(), 15, 29); }))
      << "no wait for node 2's record";
  // The message is in place before the flag, and the flag waits.
  EXPECT_EQ(ReadFile(install.msg(2)), kStored);
  EXPECT_EQ(MiscOf(ReadFile(install.node_dab()), 2), 0);
  node2.Release();
  post.join();
  EXPECT_EQ(MiscOf(ReadFile(install.node_dab()), 2), kNodeMessageWaiting);
  EXPECT_EQ(MiscOf(ReadFile(install.node_dab()), 3), 0);
}

TEST(SynchronetStore, TheMessageWaitsForALockOnTheWholeMessageFile) {
  Install install({Record(1, 3, 0), Record(2, 3, 0)});
  WriteFile(install.msg(2), "being read\r\n");
  // Synchronet's reader holds the file while it reads and empties it.
  CompetingLocker reader(install.msg(2), 0, 0);
  SynchronetStore store(install.dirs(), 0);
  std::thread post([&] { store.Post(2, kAlert); });

  EXPECT_TRUE(Eventually([&] { return WaitingForLock(install.msg(2), 0, -1); }))
      << "no wait for the message file";
  EXPECT_EQ(ReadFile(install.msg(2)), "being read\r\n");
  EXPECT_EQ(MiscOf(ReadFile(install.node_dab()), 2), 0);
  reader.Release();
  post.join();
  EXPECT_EQ(ReadFile(install.msg(2)), "being read\r\n" + kStored);
  EXPECT_EQ(MiscOf(ReadFile(install.node_dab()), 2), kNodeMessageWaiting);
}

// The skip rules of Synchronet's own logon and logoff notices, read from the
// record of the caller's own node (node 2 here, user 7).
TEST(SynchronetStore, AQuietCallerIsAnnouncedToNoOneAndTheSameUserElsewhereIsNotTold) {
  struct Case {
    const char* what;
    uint8_t own_status;
    uint16_t node3_user;
    bool node1_posted, node3_posted;
  } cases[] = {
      {"in use, at the logon event", 3, 9, true, true},
      {"in use (quiet): not announced", 4, 9, false, false},
      {"logging out (status 10), when the logout module runs", 10, 9, true, true},
      {"the same user on node 3 as well", 3, 7, true, false},
      {"logging out, the same user on node 3", 10, 7, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Install install(
        {Record(1, 3, 0, 5), Record(2, c.own_status, 0, 7), Record(3, 4, 0, c.node3_user)});
    SynchronetStore store(install.dirs(), 2);
    store.Post(1, kAlert);
    store.Post(3, kAlert);
    EXPECT_EQ(FileExists(install.msg(1)), c.node1_posted);
    EXPECT_EQ(FileExists(install.msg(3)), c.node3_posted);
    const std::string table = ReadFile(install.node_dab());
    EXPECT_EQ(MiscOf(table, 1), c.node1_posted ? kNodeMessageWaiting : 0);
    EXPECT_EQ(MiscOf(table, 3), c.node3_posted ? kNodeMessageWaiting : 0);
  }
  // In local mode (node 0) and from a node beyond the table, nobody is left out.
  for (int16_t own : {0, 9}) {
    Install install({Record(1, 3, 0, 7)});
    SynchronetStore store(install.dirs(), own);
    store.Post(1, kAlert);
    EXPECT_EQ(ReadFile(install.msg(1)), kStored) << own;
  }
}

// Synchronet's reader on the node comes at each point between the door's
// steps, with the node's file empty or holding a message already flagged.
// Whenever it comes, the caller sees every message once: at the latest at
// the next prompt, which shows the file only when the flag is set.
TEST(SynchronetStore, AReaderTakingTheMessagesBetweenAnyTwoStepsLeavesNoneUnflagged) {
  using Step = SynchronetStore::Step;
  const std::string earlier = "\x01n\x01gearlier\r\n";
  for (bool waiting : {false, true}) {
    for (Step at : {Step::kRecordRead, Step::kMessageWritten, Step::kRecordReadAgain}) {
      SCOPED_TRACE(std::to_string(int(at)) + (waiting ? ", a message waiting" : ", none waiting"));
      Install install({Record(1, 3, 0), Record(2, 3, waiting ? kNodeMessageWaiting : 0)});
      if (waiting) WriteFile(install.msg(2), earlier);
      SynchronetReader reader(install.node_dab(), install.msg(2), 2);
      SynchronetStore store(install.dirs(), 1);
      std::string shown;
      bool came = false;
      store.SetStepHook([&](Step step) {
        if (step != at) return;
        came = true;
        shown += reader.Take();
      });
      store.Post(2, kAlert);
      shown += reader.AtPrompt();
      // With a flag already set, the door has nothing to set and stops before.
      EXPECT_EQ(came, at != Step::kRecordReadAgain || !waiting);
      EXPECT_EQ(shown, (waiting ? earlier : "") + kStored);
      EXPECT_EQ(ReadFile(install.msg(2)), "") << "left in the file";
    }
  }
}

// The same with a real Synchronet-like process: a caller on node 2 whose
// prompts come one after another while the door posts alert after alert.
TEST(SynchronetStore, AReaderLoopingInAnotherProcessShowsEveryAlertOnce) {
  Install install({Record(1, 3, 0), Record(2, 3, 0)});
  TempDir out;
  const std::string shown_file = out / "shown";
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(stop[1]);
    fcntl(stop[0], F_SETFL, O_NONBLOCK);
    SynchronetReader reader(install.node_dab(), install.msg(2), 2);
    std::ofstream shown(shown_file, std::ios::binary);
    char c;
    while (read(stop[0], &c, 1) < 0) shown << reader.AtPrompt() << std::flush;
    _exit(0);
  }
  close(stop[0]);
  constexpr int kAlerts = 400;
  {
    SynchronetStore store(install.dirs(), 1);
    for (int k = 0; k < kAlerts; ++k) store.Post(2, "alert " + std::to_string(k) + "\r\n");
  }
  close(stop[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  SynchronetReader reader(install.node_dab(), install.msg(2), 2);
  std::string shown = ReadFile(shown_file) + reader.AtPrompt();
  std::istringstream lines(shown);
  int next = 0;
  for (std::string line; std::getline(lines, line); ++next) {
    ASSERT_EQ(line, "alert " + std::to_string(next) + "\r") << "lost, doubled or out of order";
  }
  EXPECT_EQ(next, kAlerts);
  EXPECT_EQ(ReadFile(install.msg(2)), "") << "an alert left with the flag clear";
}

// A new message file gets node.dab's permissions, as Synchronet gives its own
// files one mode (its file mask, 077 by default), whoever runs the door.
TEST(SynchronetStore, ANewMessageFileHasTheModeOfTheNodeTableWhateverTheUmask) {
  for (mode_t table_mode : {0600, 0660}) {
    for (mode_t mask : {022, 077, 0}) {
      SCOPED_TRACE(std::to_string(table_mode) + " " + std::to_string(mask));
      Install install({Record(1, 3, 0)});
      ASSERT_EQ(chmod(install.node_dab().c_str(), table_mode), 0);
      const mode_t old = umask(mask);
      SynchronetStore store(install.dirs(), 0);
      store.Post(1, kAlert);
      umask(old);
      struct stat st;
      ASSERT_EQ(stat(install.msg(1).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, table_mode);
    }
  }
  // A file that is there keeps its own mode.
  Install install({Record(1, 3, 0)});
  WriteFile(install.msg(1), "");
  ASSERT_EQ(chmod(install.msg(1).c_str(), 0640), 0);
  SynchronetStore store(install.dirs(), 0);
  store.Post(1, kAlert);
  struct stat st;
  ASSERT_EQ(stat(install.msg(1).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadFile(install.msg(1)), kStored);
}

TEST(SynchronetSettings, TheDirectoriesComeFromTheInstallationOrTheirOwnSettings) {
  struct Case {
    const char* dir;
    const char* ctrl;
    const char* data;
    std::optional<SynchronetDirs> dirs;
  } cases[] = {
      {nullptr, nullptr, nullptr, std::nullopt},
      {"", "", "", std::nullopt},
      {"/sbbs", nullptr, nullptr, SynchronetDirs{"/sbbs/ctrl", "/sbbs/data"}},
      {"/sbbs", "/etc/sbbs", "", SynchronetDirs{"/etc/sbbs", "/sbbs/data"}},
      {"/sbbs", nullptr, "/var/sbbs", SynchronetDirs{"/sbbs/ctrl", "/var/sbbs"}},
      {nullptr, "/etc/sbbs", "/var/sbbs", SynchronetDirs{"/etc/sbbs", "/var/sbbs"}},
      // As Synchronet names its directories (system.ctrl_dir).
      {"/sbbs/", "/sbbs/ctrl/", nullptr, SynchronetDirs{"/sbbs/ctrl", "/sbbs/data"}},
  };
  for (const Case& c : cases) {
    std::optional<SynchronetDirs> dirs = SynchronetDirsFrom(c.dir, c.ctrl, c.data);
    ASSERT_EQ(dirs.has_value(), c.dirs.has_value());
    if (dirs) {
      EXPECT_EQ(dirs->ctrl, c.dirs->ctrl);
      EXPECT_EQ(dirs->data, c.dirs->data);
    }
  }
  // One of the two alone leaves the other unknown: said, not guessed.
  EXPECT_THROW(SynchronetDirsFrom(nullptr, "/etc/sbbs", nullptr), IoError);
  EXPECT_THROW(SynchronetDirsFrom("", nullptr, "/var/sbbs"), IoError);
}

}  // namespace
}  // namespace zk
