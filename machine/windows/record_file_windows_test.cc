#include "machine/record_file.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "machine/files.h"
#include "machine/windows/file_test_support.h"

namespace zk {
namespace {

namespace fs = std::filesystem;

constexpr size_t kRecord = 15;

// A node table of three records, each byte its own.
class RecordFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = fs::temp_directory_path() / ("zk-records-" + std::to_string(GetCurrentProcessId()));
    for (size_t i = 0; i < 3 * kRecord; ++i) table_ += char('A' + i);
    std::ofstream(path_, std::ios::binary) << table_;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  fs::path path_;
  std::string table_;
};

TEST_F(RecordFiles, AnUpdateChangesItsRecordOnlyAndReadsStopAtTheEnd) {
  RecordFile file(path_.string());
  file.Update(kRecord, kRecord, [](std::string& r) { r[7] = '#'; });
  std::string expected = table_;
  expected[kRecord + 7] = '#';
  EXPECT_EQ(Slurp(path_), expected);
  EXPECT_EQ(file.Read(kRecord, kRecord), expected.substr(kRecord, kRecord));
  EXPECT_EQ(file.Read(2 * kRecord + 10, kRecord), expected.substr(2 * kRecord + 10));
  EXPECT_EQ(file.Read(5 * kRecord, kRecord), "");
  // A record past the end is not made.
  bool called = false;
  file.Update(3 * kRecord, kRecord, [&](std::string&) { called = true; });
  EXPECT_FALSE(called);
  EXPECT_EQ(Slurp(path_), expected);
}

// As the BBS holds a record while it changes it: the door's update of that
// record waits, its update of another record does not.
TEST_F(RecordFiles, AnUpdateWaitsForAnotherHoldersLockOnItsRecord) {
  HANDLE bbs = CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(bbs, INVALID_HANDLE_VALUE);
  OVERLAPPED second{};
  second.Offset = kRecord;
  ASSERT_TRUE(LockFileEx(bbs, LOCKFILE_EXCLUSIVE_LOCK, 0, kRecord, 0, &second));
  RecordFile file(path_.string());
  std::atomic<bool> done{false};
  std::thread door([&] {
    file.Update(kRecord, kRecord, [](std::string& r) { r[0] = '2'; });
    done = true;
  });
  RecordFile other(path_.string());
  other.Update(0, kRecord, [](std::string& r) { r[0] = '1'; });
  EXPECT_FALSE(done);
  EXPECT_EQ(Slurp(path_).substr(0, 1), "1");
  UnlockFileEx(bbs, 0, kRecord, 0, &second);
  door.join();
  CloseHandle(bbs);
  EXPECT_EQ(Slurp(path_).substr(kRecord, 1), "2");
}

TEST_F(RecordFiles, AMissingTableIsAnErrorNamingIt) {
  fs::remove(path_);
  try {
    RecordFile file(path_.string());
    FAIL() << "no error";
  } catch (const IoError& e) {
    EXPECT_EQ(e.action(), "cannot open");
    EXPECT_EQ(e.file(), ShownPath(path_.string()));
    EXPECT_FALSE(e.reason().empty());
  }
}

}  // namespace
}  // namespace zk
