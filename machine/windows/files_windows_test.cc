#include "machine/files.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#undef ReplaceFile  // <windows.h> has its own

namespace zk {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

class WindowsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zk-files-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(dir_ / "sem");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Dos(const std::string& rest) const { return dir_.string() + "\\" + rest; }
  fs::path dir_;
};

TEST_F(WindowsFiles, DosNamesAreNativeAndCaseBlind) {
  std::ofstream(dir_ / "sem" / "node3.ra", std::ios::binary) << "old\r\n";
  AppendLocked(Dos("SEM\\NODE3.RA"), "new\r\n");
  EXPECT_EQ(Slurp(dir_ / "sem" / "node3.ra"), "old\r\nnew\r\n");
  EXPECT_TRUE(DosFileExists(Dos("SEM\\NODE3.RA")));
  EXPECT_TRUE(DosFileExists(Dos("sem\\*.RA")));
  EXPECT_FALSE(DosFileExists(Dos("SEM")));  // a directory is no file
}

TEST_F(WindowsFiles, AppendingWaitsForTheLockOfAnotherHandle) {
  const fs::path node = dir_ / "sem" / "NODE1.RA";
  HANDLE reader = CreateFileW(node.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, 0, nullptr);
  OVERLAPPED whole{};
  ASSERT_TRUE(LockFileEx(reader, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole));
  std::thread appender([&] { AppendLocked(node.string(), "alert\r\n"); });
  // The appender cannot be done while the lock is held; it waits, it does not fail.
  DWORD size = GetFileSize(reader, nullptr);
  EXPECT_EQ(size, 0u);
  UnlockFileEx(reader, 0, MAXDWORD, MAXDWORD, &whole);
  appender.join();
  CloseHandle(reader);
  EXPECT_EQ(Slurp(node), "alert\r\n");
}

TEST_F(WindowsFiles, ErrorsNameTheFileAndTheReason) {
  try {
    AppendLocked(Dos("nosuch\\NODE1.RA"), "x");
    FAIL() << "no error";
  } catch (const IoError& e) {
    EXPECT_EQ(e.action(), "cannot append to");
    EXPECT_EQ(e.file(), Dos("nosuch\\NODE1.RA"));
    EXPECT_FALSE(e.reason().empty());
  }
  try {
    AppendLocked(Dos("sem"), "x");
    FAIL() << "no error";
  } catch (const IoError& e) {
    EXPECT_EQ(e.reason(), "not a regular file");
  }
}

TEST_F(WindowsFiles, CheckingLeavesNoEmptyFileAndReplacingLeavesNoTemporary) {
  EXPECT_FALSE(CheckFile(Dos("ZK.CFG")));
  EXPECT_FALSE(fs::exists(dir_ / "ZK.CFG"));
  ReplaceFile(Dos("ZK.CFG"), "C:\\SEM\r\n4\r\n");
  ReplaceFile(Dos("ZK.CFG"), "C:\\SEM\r\n8\r\n");
  EXPECT_TRUE(CheckFile(Dos("ZK.CFG")));
  EXPECT_EQ(Slurp(dir_ / "ZK.CFG"), "C:\\SEM\r\n8\r\n");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 2);  // sem and ZK.CFG
}

TEST_F(WindowsFiles, LinesEndAtCrLfLfOrCr) {
  std::ofstream(dir_ / "F", std::ios::binary) << "a\r\nb\nc\rd";
  LineReader reader(Dos("f"));
  std::vector<std::string> lines;
  while (!reader.AtEnd()) lines.push_back(reader.ReadLine());
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_THROW(reader.ReadLine(), IoError);
}

}  // namespace
}  // namespace zk
