// zk-setup on Synchronet trees made from its stock ctrl/ files.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <chrono>

#include "setup/setup_test_support.h"

namespace zk::setup::testing {
namespace {

// Builds the smallest tree on which both install and check succeed: the three stock ctrl/ files,
// the directories the hookup writes to, and a node.dab, whose absence would fail the check. The 60
// bytes are 15 for each of the four nodes in the stock main.ini, and zeros mean nobody is on.
std::string SynchronetTree(const TempDir& dir) {
  const std::string sbbs = dir / "sbbs";
  for (const char* f : {"main.ini", "xtrn.ini", "modopts.ini"})
    Stock("synchronet", f, sbbs + "/ctrl/" + f);
  std::filesystem::create_directories(sbbs + "/mods");
  std::filesystem::create_directories(sbbs + "/xtrn");
  std::filesystem::create_directories(sbbs + "/data/msgs");
  WriteFile(sbbs + "/ctrl/node.dab", std::string(60, '\0'));
  return sbbs;
}

TEST(SynchronetHookup, InstallsOnceAndRemovesToTheSameBytes) {
  TempDir dir;
  const std::string sbbs = SynchronetTree(dir);
  // The stock main.ini has an empty logout module, so this round trip covers the unchained
  // install; the chained one has its own below.
  ExpectRoundTrip(dir, "synchronet", sbbs);
}

// Reads back each file the install touched, then has check confirm the same tree, so the installer
// and the checker are held to one idea of a good install.
TEST(SynchronetHookup, HooksTheLogonEventTheLogoutModuleAndItsSettings) {
  TempDir dir;
  const std::string sbbs = SynchronetTree(dir);
  SetupRun r = ZkSetup(dir, {"install", "synchronet", sbbs});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string door = sbbs + "/xtrn/zarnik";
  const std::string xtrn = ReadFile(sbbs + "/ctrl/xtrn.ini");
  // No section was asked for, so this also shows that MAIN is picked from the stock file's
  // sections.
  EXPECT_NE(xtrn.find("[prog:MAIN:ZKLOGON]\n"), std::string::npos);
  EXPECT_NE(xtrn.find("\tcmd=" + door + "/logon.sh %f\n"), std::string::npos);
  // The tab and the missing blanks around '=' are the stock file's own style, which the edit has
  // to keep.
  EXPECT_NE(ReadFile(sbbs + "/ctrl/main.ini").find("\tlogout=zarnik-logout\n"), std::string::npos);
  // The value is in single quotes because install-xtrn evaluates it as a JavaScript string.
  EXPECT_NE(ReadFile(door + "/install-xtrn.ini")
                .find("[ini:main.ini:module]\nkeys = logout\nvalues = 'zarnik-logout'\n"),
            std::string::npos);
  const std::string modopts = ReadFile(sbbs + "/ctrl/modopts.ini");
  // Written through the same Set() as the logout key in main.ini, yet with blanks around '=': the
  // style expected differs from file to file.
  EXPECT_NE(
      modopts.find("[zarnik-logout]\ndoor_dir = " + door + "\nprograms = " ZK_BINARY_DIR "\n"),
      std::string::npos)
      << modopts;
  // Where the installed guide tells how to blank Synchronet's own notices.
  EXPECT_NE((r.out + r.err).find("in sysop-guide.md, installed in share/doc/zarnik/docs/"),
            std::string::npos)
      << r.out;
  // Four node directories in main.ini: four nodes; the shipped templates.
  EXPECT_EQ(ReadFile(door + "/ZK.CFG"), door + "\r\n4\r\n");
  EXPECT_EQ(ReadFile(door + "/ZARNIKT.ANS"), ReadFile(ZK_SOURCE_DIR "/examples/ZARNIKT.ANS"));
  // The BBS path is expected without quotes, as it holds nothing the shell would read.
  EXPECT_NE(ReadFile(door + "/logon.sh")
                .find("exec env ZK_SYNCHRONET=" + sbbs + " " ZK_BINARY_DIR "/ZK120LI"),
            std::string::npos);
  // The exit code and the absence of FAILS: are tested separately, so a failure that is reported
  // but not counted would be noticed.
  SetupRun check = ZkSetup(dir, {"check", "synchronet", sbbs});
  EXPECT_EQ(check.exit_code, 0) << check.out;
  EXPECT_EQ(check.out.find("FAILS:"), std::string::npos) << check.out;
}

TEST(SynchronetHookup, KeepsTheSysopsTemplatesAndChainsTheirLogoutModule) {
  TempDir dir;
  const std::string sbbs = SynchronetTree(dir);
  std::string main = ReadFile(sbbs + "/ctrl/main.ini");
  // The 9 characters replaced are the tab, "logout=" and the line end, so the key is found only
  // while its value is empty.
  main.replace(main.find("\tlogout=\n"), 9, "\tlogout=mylogout\n");
  WriteFile(sbbs + "/ctrl/main.ini", main);
  // The file has to exist, because the install refuses to chain a module it finds neither in mods
  // nor in exec.
  WriteFile(sbbs + "/mods/mylogout.js", "print('bye');\n");
  std::filesystem::create_directories(sbbs + "/xtrn/zarnik");
  // Placed before the first install, so the door's directory is already there and holds a file
  // that zk-setup did not make. Install must not overwrite it.
  WriteFile(sbbs + "/xtrn/zarnik/ZARNIKT.ANS", "mine\r\n");
  // The round trip ends with the BBS as it was, so the install that the rest of the test looks at
  // has to be made again.
  ExpectRoundTrip(dir, "synchronet", sbbs);
  ASSERT_EQ(ZkSetup(dir, {"install", "synchronet", sbbs}).exit_code, 0);
  EXPECT_NE(ReadFile(sbbs + "/ctrl/main.ini").find("\tlogout=zarnik-chain\n"), std::string::npos);
  const std::string chain = ReadFile(sbbs + "/mods/zarnik-chain.js");
  // The lower position is the module that runs first. Should Zarnik's line be missing, find()
  // gives npos, the highest value, and the comparison fails.
  EXPECT_LT(chain.find("load({}, \"zarnik-logout.js\");"),
            chain.find("load({}, \"mylogout.js\");"));
  EXPECT_EQ(ReadFile(sbbs + "/xtrn/zarnik/ZARNIKT.ANS"), "mine\r\n");
  // The door's install-xtrn.ini chains it the same way for jsexec install-xtrn:
  // it copies the chain module and names it, never Zarnik's alone.
  const std::string ini = ReadFile(sbbs + "/xtrn/zarnik/install-xtrn.ini");
  EXPECT_NE(ini.find("[copy:zarnik-chain.js]\ndest = " + sbbs + "/mods/\n"), std::string::npos)
      << ini;
  EXPECT_NE(ini.find("[ini:main.ini:module]\nkeys = logout\nvalues = 'zarnik-chain'\n"),
            std::string::npos)
      << ini;
  // install-xtrn copies its files from the door's directory, so the chain there must be the same
  // as the one in mods.
  EXPECT_EQ(ReadFile(sbbs + "/xtrn/zarnik/zarnik-chain.js"), chain);
}

// Each case damages a fresh tree in one way and expects its own message, so one refusal cannot
// stand in for another.
TEST(SynchronetHookup, RefusesWhatItCannotHookIntoAndChangesNothing) {
  struct Case {
    const char* name;
    void (*damage)(const std::string& sbbs);
    const char* message;
  };
  const Case cases[] = {
      {"damaged main.ini",
       [](const std::string& s) { WriteFile(s + "/ctrl/main.ini", "\x01\x02garbage\n"); },
       "/ctrl/main.ini cannot be read as Synchronet's main.ini"},
      {"no xtrn.ini", [](const std::string& s) { std::filesystem::remove(s + "/ctrl/xtrn.ini"); },
       "/ctrl/xtrn.ini does not exist"},
      {"xtrn.ini without sections",
       [](const std::string& s) { WriteFile(s + "/ctrl/xtrn.ini", "junk\n"); },
       "/ctrl/xtrn.ini has no program section"},
      {"a logon program set up by hand",
       [](const std::string& s) {
         // This entry has no startup_dir, so it cannot point to another zk-setup install and gets
         // the message for a program set up by hand.
         WriteFile(s + "/ctrl/xtrn.ini", ReadFile(s + "/ctrl/xtrn.ini") +
                                             "[prog:GAMES:ZKLOGON]\n\tcmd=/usr/bin/ZK120LI %f\n");
       },
       "already has a program [prog:GAMES:ZKLOGON]"},
      {"a logout module that is not there",
       [](const std::string& s) {
         std::string m = ReadFile(s + "/ctrl/main.ini");
         // The tree has no "gone" module under mods or exec, in .js or .bin form, so the chain
         // cannot be built. By then several writes are already planned, which makes this a test
         // that a late refusal drops them all.
         m.replace(m.find("\tlogout=\n"), 9, "\tlogout=gone\n");
         WriteFile(s + "/ctrl/main.ini", m);
       },
       "the logout module \"gone\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string sbbs = SynchronetTree(dir);
    c.damage(sbbs);
    // Taken after the damage, because the refused install has to leave the damaged tree exactly as
    // it found it.
    const auto before = Snapshot(sbbs);
    SetupRun r = ZkSetup(dir, {"install", "synchronet", sbbs});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was changed"), std::string::npos) << r.err;
    EXPECT_EQ(Snapshot(sbbs), before);
  }
  // Kept out of the table because the tree itself is what is missing: the directory has no ctrl/
  // at all.
  TempDir dir;
  SetupRun r = ZkSetup(dir, {"install", "synchronet", dir.path()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("has no ctrl/main.ini"), std::string::npos) << r.err;
}

// The 60 letters with "/logon.sh %f" make 72 characters, over the limit of 63 however short the
// temporary path is. Plain letters also get the path past the check for special characters, which
// comes first.
TEST(SynchronetHookup, ACommandLongerThanSynchronetKeepsIsRefused) {
  TempDir dir;
  const std::string sbbs = SynchronetTree(dir);
  SetupRun r = ZkSetup(
      dir, {"install", "synchronet", sbbs, "--door-dir", sbbs + "/" + std::string(60, 'd')});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("longer than the 63 characters Synchronet keeps"), std::string::npos)
      << r.err;
}

TEST(SynchronetHookup, ADoorPathSynchronetWouldSplitOrFillInIsRefused) {
  // Synchronet splits a command line at blanks without reading quotes, hands
  // one with " or ; to the shell, and fills in % codes.
  for (const char* name : {"my doors", "100%", "it's", "a\"b", "$HOME", "x;y"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    const std::string sbbs = SynchronetTree(dir);
    // The snapshot covers the whole temporary directory, so files left beside the BBS would be
    // noticed as well.
    const auto before = Snapshot(dir.path());
    SetupRun r = ZkSetup(dir, {"install", "synchronet", sbbs, "--door-dir", sbbs + "/" + name});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("give a --door-dir of letters, digits and / . _ - only"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(Snapshot(dir.path()), before);
  }
}

// zk-setup started as ZkSetup starts it, not waited for.
pid_t StartZkSetup(const TempDir& dir, const std::vector<std::string>& args) {
  // Returns while zk-setup is still running, so the caller can send it a signal; the caller must
  // then collect it with waitpid().
  const std::string path = std::string(ZK_BINARY_DIR) + "/zk-setup";
  pid_t pid = fork();
  if (pid == 0) {
    // A signal that is ignored stays ignored across execv(), so the dispositions are reset here
    // for the stop to take effect in zk-setup.
    zk::testing::DefaultSignals();
    // The child leaves with _exit() so that it does not run the test program's exit handlers or
    // flush its buffered output a second time. Code 125 means the directory could not be entered,
    // 127 that the program could not be started.
    if (chdir(dir.path().c_str()) != 0) _exit(125);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    // execv() wants an array of char pointers ended by a null one. The pointers lead into path and
    // args, which outlive the call, and execv() does not change the strings.
    std::vector<char*> argv = {const_cast<char*>(path.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

// Sends stops at evenly spread moments of an install and then of a remove. Which step a stop hits
// depends on the machine, so the test does not say which result to expect, only that it is one of
// the two whole states.
TEST(SynchronetHookup, AStopWhileInstallingLeavesTheBbsWholeOneWayOrTheOther) {
  // How long an install takes here, to spread the stops over it.
  std::chrono::nanoseconds took;
  {
    // The timing run has a tree of its own, so the stopped runs start from a BBS that was never
    // installed on.
    TempDir dir;
    const std::string sbbs = SynchronetTree(dir);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(ZkSetup(dir, {"install", "synchronet", sbbs}).exit_code, 0);
    took = std::chrono::steady_clock::now() - start;
  }
  // If an install takes 240 ms, the stops come at 0, 10, 20 and so on up to 230 ms.
  const int moments = 24;
  // Taken in turn through i % 3, so each signal is sent at 8 of the 24 moments.
  const int stops[] = {SIGINT, SIGTERM, SIGHUP};
  for (int i = 0; i < moments; ++i) {
    SCOPED_TRACE("stopped at " + std::to_string(i) + "/" + std::to_string(moments));
    TempDir dir;
    const std::string sbbs = SynchronetTree(dir);
    const auto before = Snapshot(dir.path());
    pid_t pid = StartZkSetup(dir, {"install", "synchronet", sbbs});
    const auto wait = took * i / moments;
    const timespec pause{0, static_cast<long>(wait.count())};
    nanosleep(&pause, nullptr);
    // zk-setup may have finished already. It has not been waited for yet, so its process id cannot
    // have passed to another process and the signal does no harm.
    kill(pid, stops[i % 3]);
    int status = 0;
    // The exit status is not looked at, since a run may end by the signal, by cleaning up, or
    // normally; the files decide.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (Snapshot(dir.path()) == before) continue;  // stopped before a change, or put back
    // Otherwise the install is whole: remove takes the BBS back to where it was.
    SetupRun removed = ZkSetup(dir, {"remove", "synchronet", sbbs});
    // Remove works from what the install recorded, so its success and the original bytes together
    // show that the stopped install was complete.
    EXPECT_EQ(removed.exit_code, 0) << removed.out << removed.err;
    EXPECT_EQ(Snapshot(dir.path()), before) << "a stopped install left the BBS half changed";
  }
  // A stopped remove leaves the install as it was or takes it out whole.
  for (int i = 0; i < moments; ++i) {
    SCOPED_TRACE("remove stopped at " + std::to_string(i) + "/" + std::to_string(moments));
    TempDir dir;
    const std::string sbbs = SynchronetTree(dir);
    const auto before = Snapshot(dir.path());
    ASSERT_EQ(ZkSetup(dir, {"install", "synchronet", sbbs}).exit_code, 0);
    // Two allowed results need two snapshots: the tree before the install, and the finished
    // install that the stopped remove started from.
    const auto installed = Snapshot(dir.path());
    pid_t pid = StartZkSetup(dir, {"remove", "synchronet", sbbs});
    // The install's duration serves as the scale here too; the remove is not timed separately.
    const timespec pause{0, static_cast<long>((took * i / moments).count())};
    nanosleep(&pause, nullptr);
    kill(pid, stops[i % 3]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const auto after = Snapshot(dir.path());
    // Compared directly, with no second remove to tidy up first: a stopped remove has to reach a
    // whole state by itself.
    EXPECT_TRUE(after == before || after == installed) << "a stopped remove left it half done";
  }
}

TEST(SynchronetHookup, AnInstallWithAnotherDoorDirectorySaysToRemoveTheFirst) {
  TempDir dir;
  const std::string sbbs = SynchronetTree(dir);
  ASSERT_EQ(ZkSetup(dir, {"install", "synchronet", sbbs}).exit_code, 0);
  // Taken after the first install, because that install is what the refused second one must leave
  // alone.
  const auto before = Snapshot(dir.path());
  SetupRun r = ZkSetup(dir, {"install", "synchronet", sbbs, "--door-dir", sbbs + "/xtrn/zk"});
  EXPECT_EQ(r.exit_code, 1);
  // The message has to hold the complete remove command with the first door directory, which the
  // sysop may no longer remember.
  EXPECT_NE(r.err.find("already runs Zarnik from " + sbbs +
                       "/xtrn/zarnik: run zk-setup remove "
                       "synchronet " +
                       sbbs + " --door-dir " + sbbs + "/xtrn/zarnik first"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Snapshot(dir.path()), before);
}

// Breaks a single link of a good install per case and expects check to name that link and no
// other.
TEST(SynchronetHookup, CheckNamesEachBrokenLink) {
  TempDir dir;
  const std::string sbbs = SynchronetTree(dir);
  ASSERT_EQ(ZkSetup(dir, {"install", "synchronet", sbbs}).exit_code, 0);
  struct Case {
    const char* name;
    void (*breakit)(const std::string& sbbs);
    const char* fails;
  };
  const Case cases[] = {
      {"logout module gone",
       [](const std::string& s) { std::filesystem::remove(s + "/mods/zarnik-logout.js"); },
       "FAILS: the logout module ("},
      {"ZK.CFG gone",
       [](const std::string& s) { std::filesystem::remove(s + "/xtrn/zarnik/ZK.CFG"); },
       "/ZK.CFG is there"},
      {"template gone",
       [](const std::string& s) { std::filesystem::remove(s + "/xtrn/zarnik/ZARNIKT.ASC"); },
       "ZARNIKT.ASC is there"},
      {"module not named",
       [](const std::string& s) {
         std::string m = ReadFile(s + "/ctrl/main.ini");
         // The 20 characters are "logout=" (7) and "zarnik-logout" (13), so the key stays and only
         // its value goes.
         m.replace(m.find("logout=zarnik-logout"), 20, "logout=");
         WriteFile(s + "/ctrl/main.ini", m);
       },
       "FAILS: ctrl/main.ini names the logout module"},
      {"settings gone",
       [](const std::string& s) { Stock("synchronet", "modopts.ini", s + "/ctrl/modopts.ini"); },
       "FAILS: ctrl/modopts.ini [zarnik-logout]"},
      {"event gone",
       [](const std::string& s) { Stock("synchronet", "xtrn.ini", s + "/ctrl/xtrn.ini"); },
       "FAILS: ctrl/xtrn.ini runs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string s = SynchronetTree(d);
    ASSERT_EQ(ZkSetup(d, {"install", "synchronet", s}).exit_code, 0);
    c.breakit(s);
    SetupRun r = ZkSetup(d, {"check", "synchronet", s});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find(c.fails), std::string::npos) << r.out;
    // The first and the last FAILS: being at the same place means there is no second one, so a
    // broken link does not drag other findings down with it.
    EXPECT_EQ(r.out.find("FAILS:"), r.out.rfind("FAILS:")) << "only the broken link fails:\n"
                                                           << r.out;
  }
}

TEST(SynchronetHookup, RemoveRefusesAFileChangedSinceAndChangesNothing) {
  TempDir dir;
  const std::string sbbs = SynchronetTree(dir);
  ASSERT_EQ(ZkSetup(dir, {"install", "synchronet", sbbs}).exit_code, 0);
  // A comment line changes no setting, yet remove must still refuse: putting the old file back
  // would lose whatever was edited since the install.
  WriteFile(sbbs + "/ctrl/main.ini", ReadFile(sbbs + "/ctrl/main.ini") + "; changed by SCFG\n");
  const auto before = Snapshot(sbbs);
  SetupRun r = ZkSetup(dir, {"remove", "synchronet", sbbs});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(sbbs + "/ctrl/main.ini was changed since zk-setup install wrote it"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Snapshot(sbbs), before);
  // The message names the very files to put it back from and to compare with.
  const std::string door = sbbs + "/xtrn/zarnik/.zk-setup/";
  // The paths are cut out of the message itself, so the test fails if it names a file that is not
  // there or is the wrong one.
  const size_t at = r.err.find("the file before the install is " + door + "backup/");
  ASSERT_NE(at, std::string::npos) << r.err;
  const size_t name = r.err.find(door, at);
  // The backup's path runs from the state directory up to the next comma.
  const std::string backup = r.err.substr(name, r.err.find(',', name) - name);
  EXPECT_EQ(ReadFile(backup), ReadFile(ZK_SOURCE_DIR "/synchronet/testdata/main.ini"));
  // The 25 skips the phrase just searched for, so wrote points to the first character of the path,
  // which ends at the next blank.
  const size_t wrote = r.err.find("the one install wrote is ", at) + 25;
  const std::string installed = r.err.substr(wrote, r.err.find(' ', wrote) - wrote);
  // Adding the later edit to the copy of what install wrote gives the present file, so comparing
  // the two shows the sysop exactly that edit.
  EXPECT_EQ(ReadFile(installed) + "; changed by SCFG\n", ReadFile(sbbs + "/ctrl/main.ini"));
}

// Sends a test alert to a node in use and then to an empty one, because the report has to tell the
// two apart.
TEST(SynchronetHookup, SendTestPostsThroughTheLogonEventsWrapper) {
  TempDir dir;
  const std::string sbbs = SynchronetTree(dir);
  ASSERT_EQ(ZkSetup(dir, {"install", "synchronet", sbbs}).exit_code, 0);
  // Node 2 in use (status 3) gets the alert in its node messages.
  std::string dab(60, '\0');
  // Node records are 15 bytes long, so byte 15 is the first of node 2's record, its status.
  dab[15] = 3;
  WriteFile(sbbs + "/ctrl/node.dab", dab);
  SetupRun r = ZkSetup(dir, {"check", "synchronet", sbbs, "--send-test", "2"});
  EXPECT_NE(r.out.find("Posted"), std::string::npos) << r.out << r.err;
  EXPECT_NE(ReadFile(sbbs + "/data/msgs/n002.msg").find("Zarnik Test"), std::string::npos);
  // Nobody on node 2: Synchronet's rules send it nothing, and the report
  // does not claim that a caller there sees it.
  std::filesystem::remove(sbbs + "/data/msgs/n002.msg");
  // The message file from the first alert was deleted just before; otherwise it would still be
  // there and hide whether the second run wrote one.
  WriteFile(sbbs + "/ctrl/node.dab", std::string(60, '\0'));
  r = ZkSetup(dir, {"check", "synchronet", sbbs, "--send-test", "2"});
  // An empty node is no fault of the set-up, so check still succeeds.
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_FALSE(std::filesystem::exists(sbbs + "/data/msgs/n002.msg"));
  EXPECT_EQ(r.out.find("the caller on node 2 sees it"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("a node with nobody on it\ngets nothing"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zk::setup::testing

namespace zk::setup::testing {
namespace {

// Run by root, zk-setup gives what it makes to the BBS's user, the owner of
// ctrl/main.ini, and every edited file keeps its owner and mode.
TEST(SynchronetHookup, FilesBelongToTheUserTheBbsRunsAs) {
  // Giving files away needs root, so other users skip the test instead of failing it.
  if (geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  TempDir dir;
  const std::string sbbs = SynchronetTree(dir);
  // chown() takes any number, so the user needs no account on the machine.
  const uid_t bbs = 4321;
  for (const auto& e : std::filesystem::recursive_directory_iterator(sbbs)) {
    ASSERT_EQ(chown(e.path().c_str(), bbs, bbs), 0);
  }
  // The iterator yields what is inside the directory but not the directory itself.
  ASSERT_EQ(chown(sbbs.c_str(), bbs, bbs), 0);
  // A mode that new files do not usually get, so a main.ini made afresh without its old mode would
  // show.
  chmod((sbbs + "/ctrl/main.ini").c_str(), 0640);
  ExpectRoundTrip(dir, "synchronet", sbbs);
  ASSERT_EQ(ZkSetup(dir, {"install", "synchronet", sbbs}).exit_code, 0);
  // The list mixes files the install makes with files it edits, as they get their owner in
  // different ways: from the BBS's user, or from the file they replace.
  for (const char* f :
       {"xtrn/zarnik", "xtrn/zarnik/ZK.CFG", "xtrn/zarnik/ZARNIKT.ANS", "xtrn/zarnik/logon.sh",
        "mods/zarnik-logout.js", "ctrl/main.ini", "ctrl/xtrn.ini"}) {
    struct stat st;
    ASSERT_EQ(stat((sbbs + "/" + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_uid, bbs) << f;
    EXPECT_EQ(st.st_gid, bbs) << f;
  }
  struct stat st;
  stat((sbbs + "/ctrl/main.ini").c_str(), &st);
  // st_mode also holds the file type; the mask leaves the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(ZkSetup(dir, {"remove", "synchronet", sbbs}).exit_code, 0);
  // Looked up again because remove puts main.ini back, and root must not become the owner of the
  // restored file.
  stat((sbbs + "/ctrl/main.ini").c_str(), &st);
  EXPECT_EQ(st.st_uid, bbs);
}

}  // namespace
}  // namespace zk::setup::testing

namespace zk::setup::testing {
namespace {

// The door's directory belongs to the BBS's user; its list of changes, made by
// root, must not be one that user can swap for another.
TEST(SynchronetHookup, SendTestRunsTheDoorAsTheBbsUserAndRemovesItsDropFile) {
  if (geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  const uid_t bbs = 4321;
  // A child tries whether the other user can run the door, since a process that has given up root
  // cannot take it back. The group is changed first, while there is still the right to do so.
  pid_t probe = fork();
  if (probe == 0) {
    _exit(setgid(bbs) == 0 && setuid(bbs) == 0 && access(ZK_BINARY_DIR "/ZK120LI", X_OK) == 0 ? 0
                                                                                              : 1);
  }
  int probed = 0;
  waitpid(probe, &probed, 0);
  if (probed != 0) GTEST_SKIP() << "another user cannot run the programs in " ZK_BINARY_DIR;
  TempDir dir;
  // The other user has to pass through this directory to reach the BBS, whatever mode it was
  // created with.
  chmod(dir.path().c_str(), 0755);
  const std::string sbbs = SynchronetTree(dir);
  std::string dab(60, '\0');
  dab[15] = 3;  // node 2 in use
  WriteFile(sbbs + "/ctrl/node.dab", dab);
  // Comes after node.dab is written, so that file is given to the BBS's user too.
  for (const auto& e : std::filesystem::recursive_directory_iterator(sbbs)) {
    ASSERT_EQ(chown(e.path().c_str(), bbs, bbs), 0);
  }
  ASSERT_EQ(chown(sbbs.c_str(), bbs, bbs), 0);
  ASSERT_EQ(ZkSetup(dir, {"install", "synchronet", sbbs}).exit_code, 0);
  // The drop file named in the output is gone after the run, whether it worked or not.
  auto drop_of = [](const std::string& out) {
    // The search text starts with a blank, which at + 1 skips, and the path runs to the line end.
    // For " /tmp/zk-setup-X/f" with a line end at 18, that is 17 characters from position 1.
    const size_t at = out.find(" /tmp/zk-setup-");
    return at == std::string::npos ? std::string()
                                   : out.substr(at + 1, out.find('\n', at) - at - 1);
  };
  SetupRun r = ZkSetup(dir, {"check", "synchronet", sbbs, "--send-test", "2"});
  EXPECT_NE(r.out.find("Posted"), std::string::npos) << r.out << r.err;
  struct stat st;
  // As root the door could write anywhere, so the owner of the message file is what shows which
  // user it ran as.
  ASSERT_EQ(stat((sbbs + "/data/msgs/n002.msg").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, bbs) << "Synchronet, as its user, could not empty the node's messages";
  // Has to come first: an empty path does not exist either, and the checks below would pass
  // without having looked at anything.
  ASSERT_NE(drop_of(r.out), "") << r.out;
  EXPECT_FALSE(std::filesystem::exists(drop_of(r.out)));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(drop_of(r.out)).parent_path()));
  // Replacing the wrapper makes the run fail after the drop file has been made, so the clean-up is
  // tested on that path as well.
  WriteFile(sbbs + "/xtrn/zarnik/logon.sh", "#!/bin/sh\nexit 3\n");  // the door now fails
  SetupRun failed = ZkSetup(dir, {"check", "synchronet", sbbs, "--send-test", "2"});
  EXPECT_NE(failed.out.find("the test alert failed"), std::string::npos) << failed.out;
  ASSERT_NE(drop_of(failed.out), "") << failed.out;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(drop_of(failed.out)).parent_path()));
}

// Covers two things root must refuse to follow in a tree another user can write to: a list of
// changes with the wrong owner, and a link in place of a new file.
TEST(SynchronetHookup, RootTrustsNoListOfChangesTheBbsUserCouldHaveWritten) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, who runs zk-setup for a BBS of another user";
  TempDir dir;
  const std::string sbbs = SynchronetTree(dir);
  ASSERT_EQ(ZkSetup(dir, {"install", "synchronet", sbbs}).exit_code, 0);
  const std::string state = sbbs + "/xtrn/zarnik/.zk-setup";
  // Only the owner of the directory changes and the list inside stays as install wrote it, so the
  // refusal rests on ownership, not on content.
  ASSERT_EQ(chown(state.c_str(), 4321, 4321), 0);
  const auto before = Snapshot(sbbs);
  SetupRun r = ZkSetup(dir, {"remove", "synchronet", sbbs});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(state + " is not zk-setup's own (owned by uid 4321)"), std::string::npos)
      << r.err;
  EXPECT_EQ(Snapshot(sbbs), before);
  // A link left where the new file is made is not followed.
  ASSERT_EQ(chown(state.c_str(), 0, 0), 0);
  // Remove passes the ownership check again, so it gets as far as writing main.ini. Had it written
  // through the link, this file outside the BBS would have received the contents of main.ini.
  const std::string victim = dir / "victim";
  WriteFile(victim, "keep\n");
  ASSERT_EQ(symlink(victim.c_str(), (sbbs + "/ctrl/main.ini.zk-setup-new").c_str()), 0);
  ASSERT_EQ(ZkSetup(dir, {"remove", "synchronet", sbbs}).exit_code, 0);
  EXPECT_EQ(ReadFile(victim), "keep\n");
}

}  // namespace
}  // namespace zk::setup::testing
