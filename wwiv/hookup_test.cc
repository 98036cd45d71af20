// zk-setup on WWIV trees made from its stock wwiv.ini and wwivd.json.
#include <gtest/gtest.h>

#include "setup/setup_test_support.h"

namespace zk::setup::testing {
namespace {

std::string WwivTree(const TempDir& dir) {
  const std::string root = dir / "wwiv";
  Stock("wwiv", "wwiv.ini", root + "/wwiv.ini");
  Stock("wwiv", "wwivd.json", root + "/wwivd.json");
  return root;
}

TEST(WwivHookup, InstallsOnceAndRemovesToTheSameBytes) {
  TempDir dir;
  ExpectRoundTrip(dir, "wwiv", WwivTree(dir));
}

TEST(WwivHookup, SetsBothCommandsWhereTheStockFileDescribesThem) {
  TempDir dir;
  const std::string root = WwivTree(dir);
  SetupRun r = ZkSetup(dir, {"install", "wwiv", root});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string ini = ReadFile(root + "/wwiv.ini");
  const std::string door = root + "/zarnik";
  const size_t comment = ini.find(";LOGON_CMD ");
  const size_t set = ini.find("\nLOGON_CMD      = " + door + "/logon.sh %E\n");
  EXPECT_NE(set, std::string::npos) << ini;
  EXPECT_LT(comment, set);
  EXPECT_NE(ini.find("\nLOGOFF_CMD     = " + door + "/logoff.sh %E\n"), std::string::npos);
  EXPECT_EQ(ReadFile(door + "/ZK.CFG"), door + "\r\n4\r\n");  // wwivd.json: nodes 1 to 4
  // No systemd for an unprivileged run: the exact command for the watch.
  EXPECT_NE(r.out.find("cd " + door + " && ZK_WWIV=" + root + " " ZK_BINARY_DIR "/zk-alerts watch"),
            std::string::npos)
      << r.out;
  SetupRun check = ZkSetup(dir, {"check", "wwiv", root});
  EXPECT_NE(check.out.find("FAILS: zk-alerts watch runs in " + door), std::string::npos)
      << check.out;
}

TEST(WwivHookup, ChainsALogonCommandAlreadySet) {
  TempDir dir;
  const std::string root = WwivTree(dir);
  std::string ini = ReadFile(root + "/wwiv.ini");
  ini.insert(ini.find("[WWIV]\n") + 7, "LOGON_CMD = " + dir / "bulletin.sh" + " %N\n");
  WriteFile(root + "/wwiv.ini", ini);
  ExpectRoundTrip(dir, "wwiv", root);
  ASSERT_EQ(ZkSetup(dir, {"install", "wwiv", root}).exit_code, 0);
  const std::string door = root + "/zarnik";
  EXPECT_NE(ReadFile(root + "/wwiv.ini")
                .find("LOGON_CMD = " + door + "/logon.sh %E -- " + dir / "bulletin.sh" + " %N\n"),
            std::string::npos);
  // The wrapper runs the sysop's command with its arguments, then Zarnik's program.
  WriteFile(dir / "bulletin.sh", "#!/bin/sh\necho \"$@\" > " + dir / "ran" + "\n");
  chmod((dir / "bulletin.sh").c_str(), 0755);
  WriteFile(dir / "door32.sys", "0\n-1\n0\nWWIV\n1\nJade\nJade\n10\n60\n1\n1\n");
  std::string command = door + "/logon.sh " + dir / "door32.sys" + " -- " + dir / "bulletin.sh" +
                        " 7 </dev/null >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()) == -1, false);
  EXPECT_EQ(ReadFile(dir / "ran"), "7\n");
}

TEST(WwivHookup, RefusesADamagedOrWrongDirectory) {
  struct Case {
    const char* name;
    void (*damage)(const std::string& root);
    const char* message;
  };
  const Case cases[] = {
      {"no [WWIV]", [](const std::string& r) { WriteFile(r + "/wwiv.ini", "LOGON_CMD = x\n"); },
       "has no [WWIV] section"},
      {"wwivd.json damaged",
       [](const std::string& r) { WriteFile(r + "/wwivd.json", "{ \"wwivd\": "); },
       "/wwivd.json cannot be read as wwivd's configuration"},
      {"not WWIV", [](const std::string& r) { std::filesystem::remove(r + "/wwiv.ini"); },
       "has no wwiv.ini"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = WwivTree(dir);
    c.damage(root);
    const auto before = Snapshot(root);
    SetupRun r = ZkSetup(dir, {"install", "wwiv", root});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(Snapshot(root), before);
  }
}

}  // namespace
}  // namespace zk::setup::testing

#include "wwiv/bbs_support.h"

namespace zk::setup::testing {
namespace {

TEST(WwivHookup, SendTestReachesTheNodeAsAnInstanceMessage) {
  TempDir dir;
  const std::string root = WwivTree(dir);
  WriteFile(root + "/config.json", ReadFile(zk::testing::kWwivData + "/config.json"));
  std::filesystem::create_directories(root + "/data");
  std::filesystem::create_directories(root + "/e/1/scratch");
  std::filesystem::create_directories(root + "/e/2/scratch");
  WriteFile(root + "/data/instance.dat", std::string(100, '\0') +
                                             zk::testing::InstanceRecord(1, 1, 1, 1) +
                                             zk::testing::InstanceRecord(2, 2, 1, 1));
  ASSERT_EQ(ZkSetup(dir, {"install", "wwiv", root}).exit_code, 0);
  SetupRun r = ZkSetup(dir, {"check", "wwiv", root, "--send-test", "2"});
  EXPECT_NE(r.out.find("Posted: the caller on node 2"), std::string::npos) << r.out << r.err;
  std::vector<zk::testing::InstanceMessage> got =
      zk::testing::TakeInstanceMessages(root + "/e/2/scratch");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].message.find("Zarnik Test has just logged into Node 1"), std::string::npos)
      << got[0].message;
}

}  // namespace
}  // namespace zk::setup::testing
