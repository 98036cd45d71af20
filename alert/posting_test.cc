#include "alert/posting.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "machine/files.h"
#include "tests/file_test_support.h"

namespace zk {
namespace {

using testing::FileExists;
using testing::ListDir;
using testing::ReadFile;
using testing::RunUnprivileged;
using testing::WorkDir;
using testing::WriteFile;

const std::vector<std::string> kTemplate = {"T1", "T2", "T3 ", "T4", "T5", "T6"};

class SiteConfiguration : public ::testing::Test {
 protected:
  WorkDir work;
};

TEST_F(SiteConfiguration, MissingEmptyOrOneLineMeansConfigure) {
  std::string problem;
  EXPECT_FALSE(ReadSiteConfig(&problem));
  EXPECT_FALSE(FileExists("ZK.CFG"));  // the check does not create it
  EXPECT_EQ(problem, work.path() + "/ZK.CFG does not exist");

  WriteFile("ZK.CFG", "");
  EXPECT_FALSE(ReadSiteConfig(&problem));
  EXPECT_EQ(ReadFile("ZK.CFG"), "");  // nor remove it: the sysop may be writing it
  EXPECT_EQ(problem, work.path() + "/ZK.CFG is empty");

  WriteFile("ZK.CFG", "C:\\RA\\SEM\r\n");
  EXPECT_FALSE(ReadSiteConfig());
  EXPECT_EQ(ReadFile("ZK.CFG"), "C:\\RA\\SEM\r\n");
}

TEST_F(SiteConfiguration, TheNodeCountIsTheRoundedNumberOfLineTwo) {
  struct Case {
    const char* content;
    int16_t nodes;
  } cases[] = {
      {"dir\r\n4\r\n", 4},    {"dir\r\n4.5\r\n", 4},       {"dir\r\n5.5\r\n", 6},
      {"dir\r\nfour\r\n", 0}, {"dir\r\n\r\n", 0},          {"dir\r\n 12 \r\nmore\r\n", 12},
      {"dir\n-3\n", -3},      {"dir\r\n99999\r\n", 32767}, {"dir\r\n7", 7},
  };
  for (const Case& c : cases) {
    WriteFile("ZK.CFG", c.content);
    auto config = ReadSiteConfig();
    ASSERT_TRUE(config) << c.content;
    EXPECT_EQ(config->semaphore_dir, "dir");
    EXPECT_EQ(config->node_count, c.nodes) << c.content;
  }
}

TEST_F(SiteConfiguration, TheDirectoryIsUsedExactlyAsWritten) {
  WriteFile("zk.cfg", " C:\\RA\\SEM\\ \r\n4\r\n");  // found case-blind
  auto config = ReadSiteConfig();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->semaphore_dir, " C:\\RA\\SEM\\ ");
}

// Reading is all the door does with it: a read-only file is read, one it may
// not read is an IoError naming it.
TEST_F(SiteConfiguration, AReadOnlyFileIsReadAnUnreadableOneIsAnIoError) {
  WriteFile("ZK.CFG", "dir\r\n4\r\n");
  chmod("ZK.CFG", 0444);
  EXPECT_EQ(RunUnprivileged([] {
              auto config = ReadSiteConfig();
              return config && config->node_count == 4 ? 0 : 1;
            }),
            0);
  chmod("ZK.CFG", 0);
  int result = RunUnprivileged([] {
    try {
      ReadSiteConfig();
    } catch (const IoError& e) {
      return std::string(e.what()).find("ZK.CFG: Permission denied") != std::string::npos ? 0 : 2;
    }
    return 1;
  });
  EXPECT_EQ(result, 0);
}

class Templates : public ::testing::Test {
 protected:
  WorkDir work;
};

TEST_F(Templates, SixLinesOfTheAnsFileAreTheTemplate) {
  WriteFile("ZARNIKT.ANS", "\x1b[1;33mA\r\nB\r\nC \r\nD\r\nE\r\nF\r\nseventh\r\n");
  WriteFile("ZARNIKT.ASC", "plain");
  AlertTemplate t = ReadAlertTemplate();
  EXPECT_EQ(t.status, TemplateCheck::kOk);
  EXPECT_EQ(t.lines, (std::vector<std::string>{"\x1b[1;33mA", "B", "C ", "D", "E", "F"}));
}

TEST_F(Templates, ASixthLineWithoutALineEndIsAccepted) {
  WriteFile("ZARNIKT.ANS", "1\r\n2\r\n3\r\n4\r\n5\r\n6");
  WriteFile("ZARNIKT.ASC", "x");
  AlertTemplate t = ReadAlertTemplate();
  EXPECT_EQ(t.status, TemplateCheck::kOk);
  EXPECT_EQ(t.lines.back(), "6");
}

TEST_F(Templates, FiveLinesAreInvalid) {
  WriteFile("ZARNIKT.ANS", "1\r\n2\r\n3\r\n4\r\n5\r\n");
  WriteFile("ZARNIKT.ASC", "x");
  AlertTemplate t = ReadAlertTemplate();
  EXPECT_EQ(t.status, TemplateCheck::kInvalid);
  EXPECT_TRUE(t.lines.empty());
}

TEST_F(Templates, AMissingOrEmptyFileIsMissingAndIsLeftAsItWas) {
  EXPECT_EQ(ReadAlertTemplate().status, TemplateCheck::kMissing);
  EXPECT_TRUE(ListDir(".").empty());

  WriteFile("ZARNIKT.ANS", "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n");
  EXPECT_EQ(ReadAlertTemplate().status, TemplateCheck::kMissing);
  EXPECT_EQ(ListDir("."), std::vector<std::string>{"ZARNIKT.ANS"});  // no empty ASC

  WriteFile("ZARNIKT.ASC", "");
  AlertTemplate t = ReadAlertTemplate();
  EXPECT_EQ(t.status, TemplateCheck::kMissing);
  EXPECT_EQ(t.problem, work.path() + "/ZARNIKT.ASC is empty");
  EXPECT_EQ(ReadFile("ZARNIKT.ASC"), "");

  WriteFile("ZARNIKT.ANS", "");
  WriteFile("ZARNIKT.ASC", "x");
  EXPECT_EQ(ReadAlertTemplate().status, TemplateCheck::kMissing);
  EXPECT_EQ(ListDir("."), (std::vector<std::string>{"ZARNIKT.ANS", "ZARNIKT.ASC"}));
  EXPECT_EQ(ReadFile("ZARNIKT.ANS"), "");
}

TEST(BuildAlert, LineThreeGetsNameMessageAndNode) {
  EXPECT_EQ(BuildAlert(kTemplate, "Jade", " has just logged into Node ", "2"),
            "T1\r\nT2\r\nT3 Jade has just logged into Node 2\r\nT4\r\nT5\r\nT6\r\n");
  EXPECT_EQ(BuildAlert(kTemplate, "Jade", " has just logged off Node ", ""),
            "T1\r\nT2\r\nT3 Jade has just logged off Node \r\nT4\r\nT5\r\nT6\r\n");
}

TEST(NodeFileName, IsTheDirectoryThenBackslashNodeNumberRa) {
  EXPECT_EQ(NodeFileName("C:\\RA\\SEM", 3), "C:\\RA\\SEM\\NODE3.RA");
  EXPECT_EQ(NodeFileName("C:\\RA\\SEM\\", 3), "C:\\RA\\SEM\\\\NODE3.RA");
  EXPECT_EQ(NodeFileName("/bbs/sem", 10), "/bbs/sem\\NODE10.RA");
}

class Posting : public ::testing::Test {
 protected:
  void SetUp() override { mkdir("sem", 0755); }
  // The node numbers that got an alert, in the order of the directory.
  std::vector<std::string> Posted() { return ListDir("sem"); }
  SiteConfig Config(int16_t nodes) { return {work.path() + "/sem", nodes}; }

  WorkDir work;
  const std::string alert = BuildAlert(kTemplate, "Jade", " has just logged into Node ", "3");
};

TEST_F(Posting, EveryNodeButTheCallersOwn) {
  using V = std::vector<std::string>;
  struct Case {
    int16_t nodes, own;
    V posted;
  } cases[] = {
      {4, 3, V{"NODE1.RA", "NODE2.RA", "NODE4.RA"}},
      {4, 0, V{"NODE1.RA", "NODE2.RA", "NODE3.RA", "NODE4.RA"}},
      {4, 7, V{"NODE1.RA", "NODE2.RA", "NODE3.RA", "NODE4.RA"}},
      {4, 4, V{"NODE1.RA", "NODE2.RA", "NODE3.RA"}},
      {4, -1, V{"NODE1.RA", "NODE2.RA", "NODE3.RA", "NODE4.RA"}},
      {1, 1, V{}},
      {0, 0, V{}},
      {-3, 0, V{}},
      {12, 10,
       V{"NODE1.RA", "NODE11.RA", "NODE12.RA", "NODE2.RA", "NODE3.RA", "NODE4.RA", "NODE5.RA",
         "NODE6.RA", "NODE7.RA", "NODE8.RA", "NODE9.RA"}},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all("sem");
    mkdir("sem", 0755);
    PostAlerts(Config(c.nodes), c.own, alert);
    EXPECT_EQ(Posted(), c.posted) << c.nodes << " nodes, own " << c.own;
  }
  EXPECT_EQ(ReadFile("sem/NODE12.RA"), alert);
}

TEST_F(Posting, AnUnreadAlertStaysAndTheNewOneFollows) {
  WriteFile("sem/NODE1.RA", "earlier alert\r\n");
  WriteFile("sem/node2.ra", "lower case\r\n");
  PostAlerts(Config(2), 0, alert);
  EXPECT_EQ(ReadFile("sem/NODE1.RA"), "earlier alert\r\n" + alert);
  EXPECT_EQ(ReadFile("sem/node2.ra"), "lower case\r\n" + alert);
  EXPECT_EQ(Posted(), (std::vector<std::string>{"NODE1.RA", "node2.ra"}));
}

TEST_F(Posting, ADirectoryWithATrailingBackslashStillWorks) {
  PostAlerts({work.path() + "\\SEM\\", 2}, 0, alert);  // found case-blind, too
  EXPECT_EQ(Posted(), (std::vector<std::string>{"NODE1.RA", "NODE2.RA"}));
}

TEST_F(Posting, StopsAtTheFirstNodeThatCannotBeWritten) {
  mkdir("sem/NODE2.RA", 0755);
  try {
    PostAlerts(Config(3), 0, alert);
    FAIL() << "no IoError";
  } catch (const IoError& e) {
    EXPECT_EQ(e.file(), work.path() + "/sem/NODE2.RA");
  }
  EXPECT_EQ(ReadFile("sem/NODE1.RA"), alert);
  EXPECT_FALSE(FileExists("sem/NODE3.RA"));
}

TEST_F(Posting, AMissingDirectoryIsAnIoError) {
  EXPECT_THROW(PostAlerts({work.path() + "/nosuch", 2}, 0, alert), IoError);
  EXPECT_FALSE(FileExists("nosuch"));
}

}  // namespace
}  // namespace zk
