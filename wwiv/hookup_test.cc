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

// A WWIV tree whose nodes 1 and 2 have a caller on.
std::string WwivTreeWithCallers(const TempDir& dir) {
  const std::string root = WwivTree(dir);
  WriteFile(root + "/config.json", ReadFile(zk::testing::kWwivData + "/config.json"));
  std::filesystem::create_directories(root + "/data");
  std::filesystem::create_directories(root + "/e/1/scratch");
  std::filesystem::create_directories(root + "/e/2/scratch");
  WriteFile(root + "/data/instance.dat", std::string(100, '\0') +
                                             zk::testing::InstanceRecord(1, 1, 1, 1) +
                                             zk::testing::InstanceRecord(2, 2, 1, 1));
  return root;
}

TEST(WwivHookup, SendTestReachesTheNodeAsAnInstanceMessage) {
  TempDir dir;
  const std::string root = WwivTreeWithCallers(dir);
  ASSERT_EQ(ZkSetup(dir, {"install", "wwiv", root}).exit_code, 0);
  // The note of the call on node 1, as its ZK120LI wrote it.
  const std::string note = root + "/zarnik/WWIVCALL.1";
  WriteFile(note, "1 1 1 0 Rex Ortega\r\n");
  SetupRun r = ZkSetup(dir, {"check", "wwiv", root, "--send-test", "2"});
  EXPECT_NE(r.out.find("Posted: a caller on node 2 sees it"), std::string::npos) << r.out << r.err;
  for (int node : {1, 2}) {
    std::vector<zk::testing::InstanceMessage> got =
        zk::testing::TakeInstanceMessages(root + "/e/" + std::to_string(node) + "/scratch");
    ASSERT_EQ(got.size(), 1u) << node;
    EXPECT_NE(got[0].message.find("Zarnik Test has just logged into Node 0"), std::string::npos)
        << got[0].message;
  }
  // The test caller is on no node: no call of a real caller's is taken for
  // theirs, so the watch never announces "Zarnik Test" leaving, nor a real
  // caller under that name.
  EXPECT_EQ(ReadFile(note), "1 1 1 0 Rex Ortega\r\n");
  for (const auto& entry : std::filesystem::directory_iterator(root + "/zarnik")) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.rfind("WWIVCALL.", 0) != 0 || name == "WWIVCALL.1") << name;
  }
}

// Runs a wwiv.ini command as WWIV does: its % codes filled in, the line
// handed to bash -c, in the BBS's directory. Answers the exit status.
int RunAsWwiv(const std::string& root, std::string command, const std::string& door32) {
  for (size_t at; (at = command.find("%E")) != std::string::npos;) command.replace(at, 2, door32);
  for (size_t at; (at = command.find("%N")) != std::string::npos;) command.replace(at, 2, "7");
  pid_t pid = fork();
  if (pid == 0) {
    zk::testing::DefaultSignals();
    if (chdir(root.c_str()) != 0) _exit(125);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    char* env[] = {const_cast<char*>("PATH=/usr/local/bin:/usr/bin:/bin"), nullptr};
    execle("/bin/bash", "bash", "-c", command.c_str(), static_cast<char*>(nullptr), env);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

std::string IniCommand(const std::string& root, const std::string& key) {
  const std::string ini = ReadFile(root + "/wwiv.ini");
  const size_t at = ini.find("\n" + key);
  if (at == std::string::npos) return "";
  const size_t eq = ini.find('=', at), end = ini.find('\n', at + 1);
  return ini.substr(ini.find_first_not_of(' ', eq + 1), end - ini.find_first_not_of(' ', eq + 1));
}

TEST(WwivHookup, ADoorDirectoryWithBlanksQuotesAndDollarsRunsAsWwivRunsIt) {
  if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "WWIV runs its commands with /bin/bash";
  TempDir dir;
  const std::string root = WwivTreeWithCallers(dir);
  const std::string door = root + "/zarnik 'it''s' $HOME `x` *";
  SetupRun r = ZkSetup(dir, {"install", "wwiv", root, "--door-dir", door});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  WriteFile(dir / "door32.sys", "0\n-1\n0\nWWIV\n1\nJade\nJade\n10\n60\n1\n1\n");
  EXPECT_EQ(RunAsWwiv(root, IniCommand(root, "LOGON_CMD"), dir / "door32.sys"), 0)
      << IniCommand(root, "LOGON_CMD");
  std::vector<zk::testing::InstanceMessage> got =
      zk::testing::TakeInstanceMessages(root + "/e/2/scratch");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].message.find("Jade"), std::string::npos) << got[0].message;
  // The hand command for the watch is quoted the same way, and check finds its own.
  EXPECT_NE(r.out.find("cd '" + root + "/zarnik '\\''it'\\'''\\''s'\\'' $HOME `x` *' && "),
            std::string::npos)
      << r.out;
  SetupRun check = ZkSetup(dir, {"check", "wwiv", root, "--door-dir", door});
  EXPECT_EQ(check.out.find("FAILS: wwiv.ini"), std::string::npos) << check.out;
  EXPECT_EQ(check.out.find("FAILS: " + door + "/log"), std::string::npos) << check.out;
  // A % would be read as one of WWIV's codes: refused, nothing changed.
  TempDir other;
  const std::string root2 = WwivTree(other);
  const auto before = Snapshot(other.path());
  SetupRun percent = ZkSetup(other, {"install", "wwiv", root2, "--door-dir", root2 + "/100%"});
  EXPECT_EQ(percent.exit_code, 1);
  EXPECT_NE(percent.err.find("WWIV reads % as its own codes"), std::string::npos) << percent.err;
  EXPECT_EQ(Snapshot(other.path()), before);
}

TEST(WwivHookup, AChainedCommandRunsAsWwivRanItOrIsRefused) {
  if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "WWIV runs its commands with /bin/bash";
  // Words, quoted or not, are chained and reach the sysop's program as bash made them.
  {
    TempDir dir;
    const std::string root = WwivTreeWithCallers(dir);
    WriteFile(dir / "bulletin.sh", "#!/bin/sh\nprintf '[%s]' \"$@\" > " + dir / "ran" + "\n");
    chmod((dir / "bulletin.sh").c_str(), 0755);
    std::string ini = ReadFile(root + "/wwiv.ini");
    ini.insert(ini.find("[WWIV]\n") + 7,
               "LOGON_CMD = " + dir / "bulletin.sh" + " \"two  words\" 'it''s' %N\n");
    WriteFile(root + "/wwiv.ini", ini);
    ASSERT_EQ(ZkSetup(dir, {"install", "wwiv", root}).exit_code, 0);
    WriteFile(dir / "door32.sys", "0\n-1\n0\nWWIV\n1\nJade\nJade\n10\n60\n1\n1\n");
    EXPECT_EQ(RunAsWwiv(root, IniCommand(root, "LOGON_CMD"), dir / "door32.sys"), 0);
    EXPECT_EQ(ReadFile(dir / "ran"), "[two  words][its][7]");
    EXPECT_EQ(zk::testing::TakeInstanceMessages(root + "/e/2/scratch").size(), 1u);
  }
  // A line bash would read as more than one command is not chained.
  // (A ; starts a comment in wwiv.ini, as zk-setup reads it.)
  for (const char* theirs : {"/bbs/bulletin.sh %N > /tmp/bulletin.log", "/bbs/bulletin.sh %N &",
                             "/bbs/a.sh && /bbs/b.sh", "/bbs/a.sh | logger",
                             "LANG=C /bbs/bulletin.sh %N", "exec /bbs/bulletin.sh %N"}) {
    SCOPED_TRACE(theirs);
    TempDir dir;
    const std::string root = WwivTree(dir);
    std::string ini = ReadFile(root + "/wwiv.ini");
    ini.insert(ini.find("[WWIV]\n") + 7, "LOGOFF_CMD = " + std::string(theirs) + "\n");
    WriteFile(root + "/wwiv.ini", ini);
    const auto before = Snapshot(dir.path());
    SetupRun r = ZkSetup(dir, {"install", "wwiv", root});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("LOGOFF_CMD \"" + std::string(theirs) + "\" cannot be chained"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Put the command in a script of its own"), std::string::npos);
    EXPECT_EQ(Snapshot(dir.path()), before);
  }
}

TEST(WwivHookup, AnInstallWithAnotherDoorDirectoryIsRefusedNotChained) {
  TempDir dir;
  const std::string root = WwivTree(dir);
  ASSERT_EQ(ZkSetup(dir, {"install", "wwiv", root}).exit_code, 0);
  const auto before = Snapshot(dir.path());
  SetupRun r = ZkSetup(dir, {"install", "wwiv", root, "--door-dir", root + "/zk2"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("LOGON_CMD already runs Zarnik from " + root + "/zarnik"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("zk-setup remove wwiv " + root + " --door-dir " + root + "/zarnik first"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Snapshot(dir.path()), before);
}

}  // namespace
}  // namespace zk::setup::testing
