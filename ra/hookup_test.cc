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
  EXPECT_NE(ReadFile(sem + "/NODE3.RA").find("Zarnik Test has just logged into Node 0"),
            std::string::npos);
}

TEST(RemoteAccessHookup, ASecondInstallWithAnotherNodeCountChangesZkCfgAndRemoveUndoesIt) {
  TempDir dir;
  const std::string sem = dir / "sem", door = dir / "door";
  std::filesystem::create_directories(sem);
  const auto before = Snapshot(dir.path());
  ASSERT_EQ(ZkSetup(dir, {"install", "ra", sem, "--door-dir", door, "--nodes", "4"}).exit_code, 0);
  SetupRun again = ZkSetup(dir, {"install", "ra", sem, "--door-dir", door, "--nodes", "8"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out.find("-4\n+8\n"), std::string::npos) << again.out;
  EXPECT_EQ(ReadFile(door + "/ZK.CFG"), sem + "\r\n8\r\n");
  // Without --nodes the count in ZK.CFG stays.
  EXPECT_NE(ZkSetup(dir, {"install", "ra", sem, "--door-dir", door}).out.find("nothing to change"),
            std::string::npos);
  ASSERT_EQ(ZkSetup(dir, {"remove", "ra", sem, "--door-dir", door}).exit_code, 0);
  EXPECT_EQ(Snapshot(dir.path()), before);
}

TEST(RemoteAccessHookup, WithoutANodeCountSaysWhichItChoseAndWhy) {
  TempDir dir;
  const std::string sem = dir / "sem";
  std::filesystem::create_directories(sem);
  SetupRun r = ZkSetup(dir, {"install", "ra", sem, "--door-dir", dir / "door"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(
      r.out.find(
          "ZK.CFG names 8 nodes: the BBS keeps its node count where zk-setup does not read it"),
      std::string::npos)
      << r.out;
  // A template of the sysop's own stays; remove leaves it and its directory.
  WriteFile(dir / "door/ZARNIKT.ANS", "designed\r\n");
  SetupRun removed = ZkSetup(dir, {"remove", "ra", sem, "--door-dir", dir / "door"});
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(ReadFile(dir / "door/ZARNIKT.ANS"), "designed\r\n");
  EXPECT_NE(removed.out.find("kept " + dir / "door/ZARNIKT.ANS"), std::string::npos) << removed.out;
}

TEST(ZkSetupCommandLine, UsageErrorsGiveTwoAndChangeNothing) {
  TempDir dir;
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"install", "pcboard", "/x"},
                                             {"frob", "ra", "/x"},
                                             {"install", "ra"},
                                             {"check", "ra", "/x", "--dry-run"},
                                             {"install", "ra", "/x", "--send-test", "2"},
                                             {"install", "ra", "/x", "--nodes", "0"}}) {
    SetupRun r = ZkSetup(dir, args);
    EXPECT_EQ(r.exit_code, 2) << args[0];
    EXPECT_NE(r.err.find("usage: zk-setup install BBS BBS-DIR"), std::string::npos);
  }
}

}  // namespace
}  // namespace zk::setup::testing

#include <poll.h>
#include <pty.h>

namespace zk::setup::testing {
namespace {

// zk-setup on a terminal: it shows the changes and asks; `answer` is typed.
struct TerminalRun {
  int exit_code = -1;
  std::string screen;
};
TerminalRun OnTerminal(const std::vector<std::string>& args, const std::string& answer) {
  const std::string path = std::string(ZK_BINARY_DIR) + "/zk-setup";
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    zk::testing::DefaultSignals();
    std::vector<char*> argv = {const_cast<char*>(path.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  TerminalRun r;
  bool answered = false;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    char buffer[4096];
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    r.screen.append(buffer, static_cast<size_t>(n));
    if (!answered && r.screen.find("Make these changes? [y/N] ") != std::string::npos) {
      answered = write(master, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
    }
  }
  close(master);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

TEST(ZkSetupCommandLine, OnATerminalItAsksFirstAndANoChangesNothing) {
  TempDir dir;
  const std::string sem = dir / "sem";
  std::filesystem::create_directories(sem);
  const auto before = Snapshot(dir.path());
  TerminalRun no = OnTerminal({"install", "ra", sem}, "n\r");
  EXPECT_EQ(no.exit_code, 1) << no.screen;
  EXPECT_NE(no.screen.find("+++ " + dir / "zarnik/ZK.CFG"), std::string::npos) << no.screen;
  EXPECT_NE(no.screen.find("Nothing was changed."), std::string::npos) << no.screen;
  EXPECT_EQ(Snapshot(dir.path()), before);
  TerminalRun yes = OnTerminal({"install", "ra", sem}, "y\r");
  EXPECT_EQ(yes.exit_code, 0) << yes.screen;
  EXPECT_TRUE(std::filesystem::exists(dir / "zarnik/ZK.CFG"));
}

TEST(ZkSetupCommandLine, RemoveWithDryRunShowsWhatItWouldPutBack) {
  TempDir dir;
  const std::string sem = dir / "sem";
  std::filesystem::create_directories(sem);
  ASSERT_EQ(ZkSetup(dir, {"install", "ra", sem}).exit_code, 0);
  const auto installed = Snapshot(dir.path());
  SetupRun r = ZkSetup(dir, {"remove", "ra", sem, "--dry-run"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("would remove " + dir / "zarnik/ZK.CFG"), std::string::npos) << r.out;
  EXPECT_EQ(Snapshot(dir.path()), installed);
  SetupRun none = ZkSetup(dir, {"remove", "ra", sem, "--door-dir", dir / "elsewhere"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find(dir / "elsewhere/.zk-setup/manifest does not exist"), std::string::npos)
      << none.err;
}

}  // namespace
}  // namespace zk::setup::testing
