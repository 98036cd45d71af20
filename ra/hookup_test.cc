// zk-setup for a BBS that shows NODE<n>.RA itself: the door's directory only.
#include <gtest/gtest.h>

#include "setup/setup_test_support.h"

namespace zk::setup::testing {
namespace {

TEST(RemoteAccessHookup, MakesTheDoorsDirectoryAndTakesItAwayAgain) {
  TempDir dir;
  const std::string bbs = dir / "bbs", sem = bbs + "/sem";
  std::filesystem::create_directories(sem);
  ExpectRoundTrip(dir, "ra", sem, {"--nodes", "6"});
  EXPECT_FALSE(std::filesystem::exists(bbs + "/zarnik"));
  SetupRun r = ZkSetup(dir, {"install", "ra", sem, "--nodes", "6"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(bbs + "/zarnik/ZK.CFG"), sem + "\r\n6\r\n");
  SetupRun check = ZkSetup(dir, {"check", "ra", sem, "--send-test", "3"});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  EXPECT_NE(ReadFile(sem + "/NODE3.RA").find("Zarnik Test has just logged into Node 1"), std::string::npos);
}

TEST(RemoteAccessHookup, WithoutANodeCountSaysWhichItChoseAndWhy) {
  TempDir dir;
  const std::string sem = dir / "sem";
  std::filesystem::create_directories(sem);
  SetupRun r = ZkSetup(dir, {"install", "ra", sem, "--door-dir", dir / "door"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("ZK.CFG names 8 nodes: the BBS keeps its node count where zk-setup does not read it"),
            std::string::npos) << r.out;
  // A template of the sysop's own stays; remove leaves it and its directory.
  WriteFile(dir / "door/ZARNIKT.ANS", "designed\r\n");
  SetupRun removed = ZkSetup(dir, {"remove", "ra", sem, "--door-dir", dir / "door"});
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(ReadFile(dir / "door/ZARNIKT.ANS"), "designed\r\n");
  EXPECT_NE(removed.out.find("kept " + dir / "door/ZARNIKT.ANS"), std::string::npos) << removed.out;
}

TEST(ZkSetupCommandLine, UsageErrorsGiveTwoAndChangeNothing) {
  TempDir dir;
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"install", "pcboard", "/x"}, {"frob", "ra", "/x"}, {"install", "ra"},
           {"check", "ra", "/x", "--dry-run"}, {"install", "ra", "/x", "--send-test", "2"},
           {"install", "ra", "/x", "--nodes", "0"}}) {
    SetupRun r = ZkSetup(dir, args);
    EXPECT_EQ(r.exit_code, 2) << args[0];
    EXPECT_NE(r.err.find("usage: zk-setup install BBS BBS-DIR"), std::string::npos);
  }
}

}  // namespace
}  // namespace zk::setup::testing
