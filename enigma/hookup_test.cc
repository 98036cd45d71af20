// zk-setup on ENiGMA½ trees made from its stock config.hjson and variations.
#include <gtest/gtest.h>

#include "setup/setup_test_support.h"

namespace zk::setup::testing {
namespace {

std::string EnigmaTree(const TempDir& dir, const std::string& config) {
  const std::string root = dir / "enigma-bbs";
  std::filesystem::create_directories(root + "/core");
  std::filesystem::create_directories(root + "/mods");
  std::filesystem::create_directories(root + "/config");
  WriteFile(root + "/config/config.hjson", config);
  return root;
}

std::string StockConfig() {
  return ReadFile(ZK_SOURCE_DIR "/enigma/testdata/config.hjson");
}

TEST(EnigmaHookup, AddsTheBlockKeepingEveryOtherByteAndRemovesIt) {
  const std::string variations[] = {
      StockConfig(),
      "{\n  // mine\n  general: { boardName: X }\n}\n",          // two-space layout
      "// header\n{\r\n    general: { boardName: X }\r\n}\r\n",  // CR LF, a comment first
      "{ general: { boardName: X } }",                           // one line, no line end
      "{\n    general: { boardName: X }\n}\n// kept after the brace\n# and this\n",
  };
  for (const std::string& config : variations) {
    TempDir dir;
    const std::string root = EnigmaTree(dir, config);
    ExpectRoundTrip(dir, "enigma", root);
    ASSERT_EQ(ZkSetup(dir, {"install", "enigma", root}).exit_code, 0);
    const std::string now = ReadFile(root + "/config/config.hjson");
    const std::string block = "zarnik: {";
    ASSERT_NE(now.find(block), std::string::npos);
    // Only lines were added: the sysop's text is all there, in order, before and after.
    std::string without = now;
    const size_t begin = without.find("    // Zarnik's plug-in");
    const size_t end = without.find('\n', without.find("// end of Zarnik's block")) + 1;
    without.erase(begin, end - begin);
    if (without != config && begin > 0)
      without.erase(begin - 1, 1);  // the line end put before the block
    EXPECT_EQ(without, config);
    EXPECT_NE(now.find("doorDirectory: \"" + root + "/zarnik\""), std::string::npos);
    EXPECT_EQ(ReadFile(root + "/mods/zarnik/index.js"),
              ReadFile(ZK_SOURCE_DIR "/enigma/zarnik/index.js"));
    EXPECT_EQ(ReadFile(root + "/zarnik/ZK.CFG"), root + "/zarnik/nodes\r\n16\r\n");
  }
}

TEST(EnigmaHookup, AnInstallWithAnotherDoorDirectoryIsRefused) {
  TempDir dir;
  const std::string root = EnigmaTree(dir, StockConfig());
  ASSERT_EQ(ZkSetup(dir, {"install", "enigma", root}).exit_code, 0);
  const auto before = Snapshot(dir.path());
  SetupRun r = ZkSetup(dir, {"install", "enigma", root, "--door-dir", root + "/zk2"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("already has Zarnik's block for another door's directory: run zk-setup "
                       "remove enigma " +
                       root + " --door-dir " + root + "/zarnik first"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Snapshot(dir.path()), before);
}

TEST(EnigmaHookup, RefusesABlockByHandOrAFileItCannotRead) {
  const std::pair<std::string, const char*> cases[] = {
      {"{\n    zarnik: { doorDirectory: \"/bbs/zarnik\", programs: \"/usr/bin\" }\n}\n",
       "already has a zarnik block"},
      {"general: { boardName: X }\n", "cannot be read as ENiGMA½'s configuration"},
      {"{\n    general: {\n", "cannot be read as ENiGMA½'s configuration"},
  };
  for (const auto& [config, message] : cases) {
    TempDir dir;
    const std::string root = EnigmaTree(dir, config);
    const auto before = Snapshot(root);
    SetupRun r = ZkSetup(dir, {"install", "enigma", root});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(root + "/config/config.hjson"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(Snapshot(root), before);
  }
}

}  // namespace
}  // namespace zk::setup::testing

namespace zk::setup::testing {
namespace {

TEST(EnigmaHookup, CheckAndTheTestAlertGoTheWayOfThePlugin) {
  TempDir dir;
  const std::string root = EnigmaTree(dir, StockConfig());
  ASSERT_EQ(ZkSetup(dir, {"install", "enigma", root}).exit_code, 0);
  SetupRun check = ZkSetup(dir, {"check", "enigma", root, "--send-test", "3"});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  EXPECT_EQ(check.out.find("FAILS:"), std::string::npos) << check.out;
  // In the semaphore directory the plug-in watches, for node 3 to take.
  EXPECT_NE(
      ReadFile(root + "/zarnik/nodes/NODE3.RA").find("Zarnik Test has just logged into Node 0"),
      std::string::npos);
  WriteFile(root + "/mods/zarnik/index.js", "// an older plug-in\n");
  Stock("enigma", "config.hjson", root + "/config/config.hjson");
  SetupRun broken = ZkSetup(dir, {"check", "enigma", root});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_NE(broken.out.find("FAILS: the plug-in (" + root +
                            "/mods/zarnik/index.js) is the installed version"),
            std::string::npos)
      << broken.out;
  EXPECT_NE(broken.out.find("FAILS: config/config.hjson has the zarnik block"), std::string::npos)
      << broken.out;
}

}  // namespace
}  // namespace zk::setup::testing
