// zk-setup on a Mystic directory: the door's directory and the wrappers
// written, the menu editor's steps printed as a run on Mystic 1.10 showed them.
#include <gtest/gtest.h>

#include "setup/setup_test_support.h"

namespace zk::setup::testing {
namespace {

TEST(MysticHookup, WritesTheWrappersAndPrintsTheMenuSteps) {
  TempDir dir;
  const std::string mystic = dir / "mystic";
  std::filesystem::create_directories(mystic);
  WriteFile(mystic + "/mystic.dat", std::string(64, '\0'));
  ExpectRoundTrip(dir, "mystic", mystic);
  SetupRun r = ZkSetup(dir, {"install", "mystic", mystic});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string door = mystic + "/zarnik";
  for (const char* step : {"FIRSTCMD runs every time its menu",
                           "command D3, data: ", "DG writes\nDOOR.SYS and DD writes DORINFO1.DEF",
                           "Hot key EVERY, Redraw on", "Hot key TIMER"}) {
    EXPECT_NE(r.out.find(step), std::string::npos) << step << "\n" << r.out;
  }
  EXPECT_NE(r.out.find(door + "/logon.sh %PDOOR32.SYS"), std::string::npos);
  // Reports go to a file of their own: syslog may not be there.
  EXPECT_NE(ReadFile(door + "/logon.sh").find("ZK_LOG=" + door + "/zarnik.log"), std::string::npos);
  EXPECT_NE(ReadFile(door + "/alerts.sh").find("/zk-alerts show \"$drop\""), std::string::npos);
  EXPECT_EQ(ReadFile(door + "/ZK.CFG"), door + "/nodes\r\n8\r\n");
  // The logon wrapper posts for the test caller, as Mystic would run it.
  SetupRun check = ZkSetup(dir, {"check", "mystic", mystic, "--send-test", "2"});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  EXPECT_NE(ReadFile(door + "/nodes/NODE2.RA").find("Zarnik Test"), std::string::npos);
  // The test alert's node files are not zk-setup's: remove keeps them and
  // says what to do with the directory left behind.
  SetupRun removed = ZkSetup(dir, {"remove", "mystic", mystic});
  EXPECT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  EXPECT_TRUE(std::filesystem::exists(door + "/nodes/NODE2.RA"));
  EXPECT_NE(removed.out.find("kept " + door + "/nodes/: it holds files zk-setup did not make"),
            std::string::npos)
      << removed.out;
  EXPECT_NE(removed.out.find("remove the directory by hand"), std::string::npos) << removed.out;
}

TEST(MysticHookup, ADirectoryWithoutMysticDatIsRefused) {
  TempDir dir;
  SetupRun r = ZkSetup(dir, {"install", "mystic", dir.path()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(dir.path() + " has no mystic.dat"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zk::setup::testing
