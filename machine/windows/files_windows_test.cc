#include "machine/files.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "machine/take_test_support.h"
#include "machine/windows/file_test_support.h"

#undef ReplaceFile  // <windows.h> has its own

namespace zk {
namespace {

namespace fs = std::filesystem;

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

// The check only reads: a missing file is not created, an empty one not
// removed (a sysop may be copying it into place).
TEST_F(WindowsFiles, CheckingNeverCreatesOrRemovesAndReplacingLeavesNoTemporary) {
  EXPECT_FALSE(CheckFile(Dos("ZK.CFG")));
  EXPECT_FALSE(fs::exists(dir_ / "ZK.CFG"));
  { std::ofstream empty(dir_ / "ZK.CFG"); }
  EXPECT_FALSE(CheckFile(Dos("ZK.CFG")));
  EXPECT_TRUE(fs::exists(dir_ / "ZK.CFG"));
  ReplaceFile(Dos("ZK.CFG"), "C:\\SEM\r\n4\r\n");
  ReplaceFile(Dos("ZK.CFG"), "C:\\SEM\r\n8\r\n");
  EXPECT_TRUE(CheckFile(Dos("ZK.CFG")));
  EXPECT_EQ(Slurp(dir_ / "ZK.CFG"), "C:\\SEM\r\n8\r\n");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 2);  // sem and ZK.CFG
}

TEST_F(WindowsFiles, LinesEndAsTheirKindOfFileEndsThemAndKeepTheirFirstBytes) {
  // A CR LF across the 64 KiB reads, and a line longer than one read.
  const std::string split = std::string(65535, 'x') + "\r\nnext";
  const std::string huge = std::string(200000, 'y') + "\r\nafter";
  struct Case {
    const char* name;
    std::string bytes;
    LineEnds ends;
    size_t max_line;
    std::vector<std::string> lines;
  } cases[] = {
      {"drop file", "a\r\nb\nc\rd", LineEnds::kCrLfLfOrCr, kMaxLineBytes, {"a", "b", "c", "d"}},
      {"template", "a\r\nb\nc\rd\r", LineEnds::kCrLfOrLf, kMaxTemplateLineBytes,
       {"a", "b", "c\rd\r"}},
      {"split CR LF", split, LineEnds::kCrLfOrLf, 70000, {std::string(65535, 'x'), "next"}},
      {"long drop-file line", huge, LineEnds::kCrLfLfOrCr, kMaxLineBytes,
       {std::string(kMaxLineBytes, 'y'), "after"}},
      {"long template line", huge, LineEnds::kCrLfOrLf, kMaxTemplateLineBytes,
       {std::string(kMaxTemplateLineBytes, 'y'), "after"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir_ / "F", std::ios::binary | std::ios::trunc) << c.bytes;
    LineReader reader(Dos("f"), c.ends, c.max_line);
    std::vector<std::string> lines;
    while (!reader.AtEnd()) lines.push_back(reader.ReadLine());
    EXPECT_EQ(lines, c.lines);
    EXPECT_THROW(reader.ReadLine(), IoError);
  }
}

TEST_F(WindowsFiles, AHardLinkedNodeFileIsRefusedAndLeftAlone) {
  const fs::path target = dir_ / "PROFILE";
  std::ofstream(target, std::ios::binary) << "keep\r\n";
  ASSERT_TRUE(CreateHardLinkW((dir_ / "sem" / "NODE2.RA").c_str(), target.c_str(), nullptr));
  try {
    AppendLocked(Dos("sem\\NODE2.RA"), "alert\r\n");
    FAIL() << "no error";
  } catch (const LinkRefused& e) {
    EXPECT_EQ(e.file(), Dos("sem\\NODE2.RA"));
    EXPECT_NE(e.reason().find("hard link"), std::string::npos) << e.reason();
  }
  EXPECT_EQ(Slurp(target), "keep\r\n");
}

using testing::Reader;

std::string Alert(const std::string& word) {
  std::string a;
  for (int line = 1; line <= 6; ++line) a += word + " " + std::to_string(line) + "\r\n";
  return a;
}

TEST_F(WindowsFiles, TakingHandsOutWholeAlertsAndPutsBackWhatWasNotWrittenOut) {
  const std::string node = Dos("sem\\NODE4.RA");
  Reader none;
  EXPECT_EQ(TakeAlerts(node, none, 4096).alerts_taken, 0u);  // missing
  EXPECT_FALSE(HoldsBytes(node));
  AppendLocked(node, Alert("one") + Alert("two"));
  EXPECT_TRUE(HoldsBytes(node));
  // A reader gone inside the second alert: it goes back whole, in front of
  // an alert posted while the first was written out (no lock was held).
  Reader cut;
  cut.limit = Alert("one").size() + 3;
  cut.on_write = [&] {
    if (cut.got.empty()) AppendLocked(node, Alert("three"));
  };
  TakeOutcome outcome = TakeAlerts(node, cut, 4096);
  EXPECT_TRUE(outcome.kept);
  EXPECT_EQ(Slurp(dir_ / "sem" / "NODE4.RA"), Alert("two") + Alert("three"));
  Reader all;
  TakeAlerts(node, all, 4096);
  EXPECT_EQ(all.got, Alert("two") + Alert("three"));
  EXPECT_EQ(Slurp(dir_ / "sem" / "NODE4.RA"), "");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_ / "sem")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"NODE4.RA"});  // no spool left behind
  EXPECT_THROW(TakeAlerts(Dos("sem"), all, 4096), IoError);
}

TEST_F(WindowsFiles, TakingRefusesAHardLinkedNodeFile) {
  const fs::path target = dir_ / "PROFILE";
  std::ofstream(target, std::ios::binary) << "keep\r\n";
  ASSERT_TRUE(CreateHardLinkW((dir_ / "sem" / "NODE5.RA").c_str(), target.c_str(), nullptr));
  Reader reader;
  try {
    TakeAlerts(Dos("sem\\NODE5.RA"), reader, 4096);
    FAIL() << "no error";
  } catch (const IoError& e) {
    EXPECT_NE(e.reason().find("hard link"), std::string::npos) << e.reason();
  }
  EXPECT_EQ(reader.got, "");
  EXPECT_EQ(Slurp(target), "keep\r\n");
}

TEST_F(WindowsFiles, ProblemsOfADirectoryAndAMissingFileAreSaidInWords) {
  std::ofstream(dir_ / "PLAIN", std::ios::binary) << "x";
  EXPECT_EQ(DirectoryProblem(Dos("sem")), "");
  EXPECT_EQ(DirectoryProblem(Dos("nosuch")), "does not exist");
  EXPECT_EQ(DirectoryProblem(Dos("PLAIN")), "is not a directory");
  EXPECT_TRUE(fs::is_empty(dir_ / "sem"));  // the probe is gone again
  EXPECT_EQ(WhyNoFile(Dos("PLAIN")), "");
  EXPECT_EQ(WhyNoFile(Dos("sem")), "a directory, not a regular file");
  EXPECT_EQ(WhyNoFile(Dos("sem\\*.RA")), "no file matches");
  EXPECT_FALSE(WhyNoFile(Dos("nosuch")).empty());
  char cwd[MAX_PATH];
  GetCurrentDirectoryA(sizeof cwd, cwd);
  EXPECT_EQ(CurrentDirectory(), cwd);
}

}  // namespace
}  // namespace zk
