// Synchronet's node messages on Windows, where Synchronet itself runs most:
// its node.dab records locked with LockFileEx as Synchronet locks them.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "synchronet/store.h"
#include "machine/windows/file_test_support.h"

namespace zk {
namespace {

namespace fs = std::filesystem;

std::string Record(uint8_t status, uint16_t misc) {
  std::string r(kNodeRecordSize, '\x5A');
  r[kNodeStatusAt] = char(status);
  r[kNodeMiscAt] = char(misc & 0xff);
  r[kNodeMiscAt + 1] = char(misc >> 8);
  return r;
}

uint16_t MiscOf(const std::string& table, int node) {
  size_t at = size_t(node - 1) * kNodeRecordSize + kNodeMiscAt;
  return uint16_t(uint8_t(table[at]) | uint8_t(table[at + 1]) << 8);
}

class SynchronetOnWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    sbbs_ = fs::temp_directory_path() / ("zk-sbbs-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(sbbs_ / "ctrl");
    fs::create_directories(sbbs_ / "data" / "msgs");
    // Node 1 waits for a caller, 2 has one, 3 has one who turned alerts off.
    std::ofstream(sbbs_ / "ctrl" / "node.dab", std::ios::binary)
        << Record(0, 0) + Record(kNodeInUse, 0) + Record(kNodeInUse, kNodeAlertsOff);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(sbbs_, ec);
  }
  SynchronetDirs Dirs() const { return {(sbbs_ / "ctrl").string(), (sbbs_ / "data").string()}; }
  fs::path sbbs_;
};

TEST_F(SynchronetOnWindows, OnlyANodeWithACallerWhoWantsAlertsGetsOne) {
  SynchronetStore store(Dirs(), 0);
  for (int16_t node : {1, 2, 3, 4}) store.Post(node, "alert\r\n");
  EXPECT_FALSE(fs::exists(sbbs_ / "data" / "msgs" / "n001.msg"));
  EXPECT_EQ(Slurp(sbbs_ / "data" / "msgs" / "n002.msg"), "alert\r\n");
  EXPECT_FALSE(fs::exists(sbbs_ / "data" / "msgs" / "n003.msg"));
  std::string table = Slurp(sbbs_ / "ctrl" / "node.dab");
  EXPECT_EQ(MiscOf(table, 1), 0);
  EXPECT_EQ(MiscOf(table, 2), kNodeMessageWaiting);
  EXPECT_EQ(MiscOf(table, 3), kNodeAlertsOff);
  EXPECT_EQ(table.size(), 3 * kNodeRecordSize);  // node 4 is none of this BBS
}

TEST_F(SynchronetOnWindows, ThePostWaitsWhileSynchronetHoldsTheNodesRecord) {
  HANDLE sbbs = CreateFileW((sbbs_ / "ctrl" / "node.dab").c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(sbbs, INVALID_HANDLE_VALUE);
  OVERLAPPED second{};
  second.Offset = kNodeRecordSize;
  ASSERT_TRUE(LockFileEx(sbbs, LOCKFILE_EXCLUSIVE_LOCK, 0, kNodeRecordSize, 0, &second));
  std::atomic<bool> posted{false};
  std::thread door([&] {
    SynchronetStore store(Dirs(), 0);
    store.Post(2, "alert\r\n");
    posted = true;
  });
  // Synchronet's own change to the record, made while it holds the lock:
  // the door reads the record only after it.
  EXPECT_FALSE(posted);
  std::string busy = Record(kNodeInUse, 0x0001);
  DWORD written = 0;
  OVERLAPPED at{};
  at.Offset = kNodeRecordSize;
  ASSERT_TRUE(WriteFile(sbbs, busy.data(), DWORD(busy.size()), &written, &at));
  UnlockFileEx(sbbs, 0, kNodeRecordSize, 0, &second);
  door.join();
  CloseHandle(sbbs);
  // Synchronet's change is kept and the flag added to it.
  EXPECT_EQ(MiscOf(Slurp(sbbs_ / "ctrl" / "node.dab"), 2), 0x0001 | kNodeMessageWaiting);
}

}  // namespace
}  // namespace zk
