// The built programs on a WWIV BBS set up as the guide says: ZK_WWIV naming
// the BBS's root, the door run in its own directory with the door32.sys WWIV
// writes, and `zk-alerts watch` beside WWIV. The tree is made from the files
// a real WWIV 5.9 wrote; a reader like WWIV's takes the messages.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/reliability_support.h"
#include "wwiv/bbs_support.h"

namespace zk::testing {
namespace {

const std::string kWatcher = ZK_BINARY_DIR "/zk-alerts";

class WwivBbs : public ::testing::Test {
 protected:
  // A caller's door32.sys as WWIV writes it into e/<node>/temp.
  std::string DropFile(const std::string& handle_name, int node, const std::string& handle = "4") {
    const std::string path = tree.Temp(node) + "/door32.sys";
    WriteFile(path, WwivDoor32(handle, handle_name, node));
    return path;
  }
  Launch Door(const std::string& program, const std::string& name, int node) {
    Launch launch;
    launch.program = program;
    launch.dir = site.path();
    launch.args = {DropFile(name, node)};
    launch.env = {"ZK_WWIV=" + tree.path()};
    return launch;
  }
  void RunDoor(const std::string& program, const std::string& name, int node) {
    DoorRun run(Door(program, name, node));
    ASSERT_TRUE(run.Wait()) << run.Describe();
    EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(run.Stderr(), "");
  }
  Launch Watch() {
    Launch launch;
    launch.program = kWatcher;
    launch.dir = site.path();
    launch.args = {"watch"};
    launch.env = {"ZK_WWIV=" + tree.path()};
    return launch;
  }
  // The alert as a message: without the line end of its last line, which
  // WWIV adds itself.
  std::string AlertText(const std::string& name, const std::string& message, int node) {
    std::string alert = AlertFor(name, message, std::to_string(node));
    alert.resize(alert.size() - 2);
    return alert;
  }

  Site site{6};
  WwivTree tree{6};
};

// Five callers log on at once; WWIV's reader takes messages on every node
// all the while. Each caller gets each other caller's logon once and whole,
// and the node with nobody on gets nothing.
TEST_F(WwivBbs, LogonsAtOnceReachEveryOtherCallerOnceAndWhole) {
  std::string table(100, '\0');
  for (int n = 1; n <= 6; ++n) table += InstanceRecord(n, 10 + n, n == 6 ? 0 : 1, 5000 + n);
  tree.SetInstances(table);
  const std::vector<std::string> names = {"", "REX ORTEGA", "JADE WILLOWS", "ANN BELL",
                                          "BO DIAZ", "CY LEE"};
  std::atomic<bool> done{false};
  std::mutex mutex;
  std::map<int, std::vector<InstanceMessage>> got;
  std::thread reader([&] {
    for (bool last = false;; last = done) {
      for (int n = 1; n <= 6; ++n) {
        for (InstanceMessage& m : TakeInstanceMessages(tree.Scratch(n))) {
          std::lock_guard lock(mutex);
          got[n].push_back(m);
        }
      }
      if (last) break;
    }
  });
  std::vector<std::unique_ptr<DoorRun>> runs;
  for (int n = 1; n <= 5; ++n) runs.push_back(std::make_unique<DoorRun>(Door(kLogon, names[size_t(n)], n)));
  for (auto& run : runs) {
    EXPECT_TRUE(run->Wait()) << run->Describe();
    EXPECT_EQ(run->ExitCode(), 0) << run->Describe();
    EXPECT_EQ(run->Stderr(), "");
  }
  done = true;
  reader.join();
  const std::vector<std::string> proper = {"", "Rex Ortega", "Jade Willows", "Ann Bell",
                                           "Bo Diaz", "Cy Lee"};
  for (int n = 1; n <= 5; ++n) {
    std::multiset<std::string> expected, seen;
    for (int from = 1; from <= 5; ++from) {
      if (from != n) expected.insert(AlertText(proper[size_t(from)], kLogonMessage, from));
    }
    for (const InstanceMessage& m : got[n]) {
      EXPECT_TRUE(m.parsed) << "torn: " << m.message;
      EXPECT_EQ(m.type, "user");
      EXPECT_EQ(m.dest_inst, n);
      EXPECT_NE(m.message.find(proper[size_t(m.from_instance)]), std::string::npos)
          << "from_instance is not the caller's node";
      seen.insert(m.message);
    }
    EXPECT_EQ(seen, expected) << "node " << n;
  }
  EXPECT_TRUE(got[6].empty()) << "the node with nobody on got messages";
  for (int n = 1; n <= 6; ++n) EXPECT_TRUE(ListDir(tree.Scratch(n)).empty()) << "left in " << n;
  EXPECT_TRUE(ListDir(site.sem()).empty()) << "NODE files were written as well";
}

// WWIV hands the door its telnet socket (door32.sys comm type 0) and runs
// the logoff program after its goodbye screen: the caller's screen is left
// as WWIV drew it.
TEST_F(WwivBbs, TheCallerSeesNoClearedScreen) {
  tree.SetRecordedInstances("two-on");
  for (const std::string& program : {kLogon, kLogoff}) {
    CallerSocket caller;
    Launch launch = Door(program, "JADE WILLOWS", 2);
    launch.args = {DropFile("JADE WILLOWS", 2, "3")};
    launch.fd3 = caller.door();
    DoorRun run(launch);
    ASSERT_TRUE(run.Wait()) << run.Describe();
    EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(caller.Read(), "\x1b[0m") << program;
    std::vector<InstanceMessage> got = TakeInstanceMessages(tree.Scratch(1));
    ASSERT_EQ(got.size(), 1u) << program;
    EXPECT_EQ(got[0].message,
              AlertText("Jade Willows", program == kLogon ? kLogonMessage : kLogoffMessage, 2));
  }
}

// Rex (node 1) and Jade (node 2) log on; Jade hangs up, which WWIV runs no
// logoff command for: the watch tells Rex, once. A restarted watch tells
// nobody again, and never announces a logoff that ZK120LO posted.
TEST_F(WwivBbs, TheWatchAnnouncesEachHangUpOnceAcrossRestarts) {
  const std::string ann_on = InstanceRecord(3, 7, 0x0001, 1798257100);
  const std::string ann_off = InstanceRecord(3, 7, 0x0000, 1798257100);
  const std::string two_on = ReadFile(kWwivData + "/instance.dat.two-on");
  tree.SetInstances(two_on + ann_on);
  RunDoor(kLogon, "REX ORTEGA", 1);
  RunDoor(kLogon, "JADE WILLOWS", 2);
  RunDoor(kLogon, "ANN BELL", 3);
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(TakeInstanceMessages(tree.Scratch(n)).size(), 2u) << n;

  auto first = std::make_unique<DoorRun>(Watch());
  ASSERT_TRUE(Eventually([&] { return first->Stderr().find("watching") != std::string::npos; }))
      << first->Describe();
  // Jade hangs up: WWIV marks node 2 offline (the recorded file) and keeps
  // her user number.
  tree.SetInstances(ReadFile(kWwivData + "/instance.dat.one-logged-off") + ann_on);
  ASSERT_TRUE(Eventually([&] { return first->Stderr().find("announced") != std::string::npos; }))
      << first->Describe();
  std::vector<InstanceMessage> rex = TakeInstanceMessages(tree.Scratch(1));
  ASSERT_EQ(rex.size(), 1u);
  EXPECT_EQ(rex[0].message, AlertText("Jade Willows", kLogoffMessage, 2));
  EXPECT_EQ(rex[0].from_instance, 2);
  EXPECT_EQ(TakeInstanceMessages(tree.Scratch(3)).size(), 1u) << "Ann was not told";
  EXPECT_TRUE(ListDir(tree.Scratch(2)).empty()) << "the node gone offline got a message";

  first->Signal(SIGTERM);
  ASSERT_TRUE(first->Wait(5s)) << "SIGTERM did not stop the watch";
  EXPECT_EQ(first->ExitCode(), 0) << first->Describe();
  const std::string first_log = first->Stderr();
  first.reset();

  // While no watch runs, Rex logs off from the menu (LOGOFF_CMD runs
  // ZK120LO) and goes offline; then Ann hangs up.
  RunDoor(kLogoff, "REX ORTEGA", 1);
  EXPECT_EQ(TakeInstanceMessages(tree.Scratch(3)).size(), 1u) << "Ann missed Rex's logoff";
  tree.SetInstances(ReadFile(kWwivData + "/instance.dat.all-off") + ann_off);
  DoorRun second(Watch());
  ASSERT_TRUE(Eventually([&] { return second.Stderr().find("Ann Bell") != std::string::npos; }))
      << second.Describe();
  second.Signal(SIGTERM);
  ASSERT_TRUE(second.Wait(5s));
  EXPECT_EQ(second.ExitCode(), 0);
  const std::string watch = "zk-alerts: watching " + tree.InstanceDat() + " for callers who hang up\n";
  EXPECT_EQ(first_log, watch +
                           "zk-alerts: announced that Jade Willows left node 2 without logging "
                           "off\n");
  EXPECT_EQ(second.Stderr(), watch +
                                 "zk-alerts: announced that Ann Bell left node 3 without logging "
                                 "off\n");
  for (int n = 1; n <= 3; ++n) EXPECT_TRUE(ListDir(tree.Scratch(n)).empty()) << n;
}

// The rows a terminal shows for these bytes, colour codes left out: one
// column a byte (CP437), a row ended by its LF.
std::vector<std::string> ScreenRows(const std::string& bytes) {
  std::vector<std::string> rows(1);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      i += 2;
      while (i < bytes.size() && !std::isalpha(static_cast<unsigned char>(bytes[i]))) ++i;
    } else if (bytes[i] == '\n') {
      rows.emplace_back();
    } else if (bytes[i] != '\r') {
      rows.back() += bytes[i];
    }
  }
  return rows;
}

// The templates shipped in examples/ as WWIV shows them: line 1 behind
// WWIV's 24-column label, and no row reaching the 80th column, where many
// terminals wrap; two blank rows before the prompt, as after WWIV's own
// logon notices.
TEST_F(WwivBbs, TheSampleTemplatesFitBehindWwivsLabel) {
  for (const char* name : {"ZARNIKT.ANS", "ZARNIKT.ASC"}) {
    std::filesystem::copy_file(ZK_SOURCE_DIR "/examples/" + std::string(name), site / name,
                               std::filesystem::copy_options::overwrite_existing);
    const std::vector<std::string> lines = ScreenRows(ReadFile(site / name));
    ASSERT_GE(lines.size(), 6u) << name;
    EXPECT_LE(lines[0].size(), 80u - 24 - 1) << name << " line 1: " << lines[0];
    for (const std::string& line : lines) EXPECT_LE(line.size(), 79u) << name << ": " << line;
  }
  tree.SetRecordedInstances("two-on");
  RunDoor(kLogon, "JADE WILLOWS", 2);
  std::vector<InstanceMessage> got = TakeInstanceMessages(tree.Scratch(1));
  ASSERT_EQ(got.size(), 1u);
  const std::vector<std::string> rows = ScreenRows(WwivShows(got[0].message, kWwivPrompt));
  ASSERT_GE(rows.size(), 5u);
  EXPECT_EQ(rows[2].rfind("[SYSTEM ANNOUNCEMENT] > ", 0), 0u) << rows[2];
  for (const std::string& row : rows) EXPECT_LE(row.size(), 79u) << row;
  size_t last_text = 0;
  for (size_t r = 0; r + 1 < rows.size(); ++r) {
    if (!rows[r].empty()) last_text = r;
  }
  EXPECT_NE(rows[last_text].find_first_not_of(' '), std::string::npos);
  EXPECT_EQ(rows.size() - last_text - 2, 2u) << "blank rows before the prompt";
  bool named = false;
  for (const std::string& row : rows) named |= row.find("Jade Willows has just") != std::string::npos;
  EXPECT_TRUE(named);
}

TEST_F(WwivBbs, TheWatchSaysWhatItNeedsAtTheStart) {
  Launch launch = Watch();
  launch.env = {};
  DoorRun run(launch);
  ASSERT_TRUE(run.Wait());
  EXPECT_EQ(run.ExitCode(), 1);
  EXPECT_EQ(run.Stderr(),
            "zk-alerts: watch needs ZK_WWIV, the WWIV BBS's directory (the one with config.json)\n");

  tree.SetRecordedInstances("two-on");
  std::filesystem::remove(site / "ZK.CFG");
  DoorRun unconfigured(Watch());
  ASSERT_TRUE(Eventually([&] { return unconfigured.Stderr().find("ZK.CFG") != std::string::npos; }));
  EXPECT_TRUE(unconfigured.Running()) << "the watch gave up without ZK.CFG";
  unconfigured.Signal(SIGTERM);
  ASSERT_TRUE(unconfigured.Wait(5s));
  EXPECT_EQ(unconfigured.Stderr(),
            "zk-alerts: watching " + tree.InstanceDat() + " for callers who hang up\n" +
                "zk-alerts: " + site.path() + "/ZK.CFG does not exist; no hang-up can be "
                "announced until ZK120LI --config is run in " + site.path() + "\n");
}

// ZK120LO ended by SIGTERM while it posts Jade's logoff to 199 other nodes,
// at moments spread over its run: whatever it told before the signal is not
// told again. The watch tells the rest once WWIV marks her node offline, and
// every node has her logoff once.
TEST_F(WwivBbs, ALogoffCutShortBySigtermIsToldOnceToEveryNode) {
  constexpr int kNodes = 200;
  Site big{kNodes};
  WwivTree board{kNodes};
  auto records = [&](uint32_t jade_started, bool jade_on) {
    std::string table(100, '\0');
    for (int n = 1; n <= kNodes; ++n) {
      table += n == 2 ? InstanceRecord(2, 2, jade_on ? 0x0001 : 0x0000, jade_started)
                      : InstanceRecord(n, 100 + n, 0x0001, 1000);
    }
    board.SetInstances(table);
  };
  auto door = [&](const std::string& program) {
    Launch launch;
    launch.program = program;
    launch.dir = big.path();
    WriteFile(board.Temp(2) + "/door32.sys", WwivDoor32("4", "JADE WILLOWS", 2));
    launch.args = {board.Temp(2) + "/door32.sys"};
    launch.env = {"ZK_WWIV=" + board.path()};
    return launch;
  };
  Launch watch_launch;
  watch_launch.program = kWatcher;
  watch_launch.dir = big.path();  // the notes are there (the doors have ended by then)
  watch_launch.args = {"watch"};
  watch_launch.env = {"ZK_WWIV=" + board.path()};
  std::map<int, int> got;  // by node: Jade's logoffs
  auto take = [&] {
    for (int n = 1; n <= kNodes; ++n) {
      for (const InstanceMessage& m : TakeInstanceMessages(board.Scratch(n))) {
        if (m.message == AlertText("Jade Willows", kLogoffMessage, 2)) ++got[n];
      }
    }
  };
  const int delays_us[] = {0, 2000, 5000, 10000, 20000, 40000, 80000};
  int cut = 0;
  // On a busy machine a run may end before each of its SIGTERMs: the moments
  // are gone through again until runs were cut short.
  for (size_t round = 0; round < 10 * std::size(delays_us); ++round) {
    if (round % std::size(delays_us) == 0 && cut > 0) break;
    const int delay_us = delays_us[round % std::size(delays_us)];
    SCOPED_TRACE("SIGTERM after " + std::to_string(delay_us) + " us");
    const uint32_t started = 5000 + uint32_t(round);
    records(started, true);
    {
      DoorRun logon(door(kLogon));
      ASSERT_TRUE(logon.Wait()) << logon.Describe();
    }
    for (int n = 1; n <= kNodes; ++n) TakeInstanceMessages(board.Scratch(n));
    got.clear();
    {
      DoorRun logoff(door(kLogoff));
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      logoff.Signal(SIGTERM);
      ASSERT_TRUE(logoff.Wait()) << logoff.Describe();
      if (logoff.TermSignal() == SIGTERM) ++cut;
    }
    records(started, false);  // WWIV ends the call
    take();
    DoorRun watch(watch_launch);
    ASSERT_TRUE(Eventually([&] {
      take();
      for (int n = 1; n <= kNodes; ++n) {
        if (n != 2 && got[n] == 0) return false;
      }
      return true;
    }, 20s)) << watch.Describe();
    watch.Signal(SIGTERM);
    ASSERT_TRUE(watch.Wait(5s));
    take();
    for (int n = 1; n <= kNodes; ++n) {
      EXPECT_EQ(got[n], n == 2 ? 0 : 1) << "node " << n;
    }
  }
  EXPECT_GT(cut, 0) << "no run was cut short";
}

// instance.dat is a FIFO nobody writes (or a share that hangs): the watch
// waits in its open, and SIGTERM still ends it.
TEST_F(WwivBbs, AWatchWaitingOnInstanceDatStopsOnSigterm) {
  ASSERT_EQ(mkfifo(tree.InstanceDat().c_str(), 0600), 0);
  DoorRun watch(Watch());
  ASSERT_TRUE(Eventually([&] { return watch.Stderr().find("watching") != std::string::npos; }))
      << watch.Describe();
  std::this_thread::sleep_for(100ms);  // into the open
  watch.Signal(SIGTERM);
  EXPECT_TRUE(watch.Wait(5s)) << "SIGTERM did not stop the watch";
  EXPECT_EQ(watch.ExitCode(), 0) << watch.Describe();
}

// The door's directory is full when ZK120LO runs (a small tmpfs, filled up
// after the logon; emptied again before the watch starts). Jade's logoff
// still reaches each node once: the note
// was written at the logon and is changed in place, so the watch does not
// post the logoff again. Needs the right to mount a tmpfs (root); skipped
// without it.
TEST_F(WwivBbs, AFullDoorDirectoryDoesNotBringTheLogoffBack) {
  TempDir mount_point;
  if (mount("tmpfs", mount_point.path().c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs to fill (" << std::strerror(errno) << ")";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{mount_point.path()};
  const std::string dir = mount_point.path();
  WriteFile(dir + "/ZK.CFG", site.sem() + "\r\n6\r\n");
  WriteFile(dir + "/ZARNIKT.ANS", TemplateText());
  WriteFile(dir + "/ZARNIKT.ASC", "Zarnik alert\r\n");
  tree.SetRecordedInstances("two-on");
  auto run = [&](const std::string& program) {
    Launch launch = Door(program, "JADE WILLOWS", 2);
    launch.dir = dir;
    DoorRun door(launch);
    EXPECT_TRUE(door.Wait()) << door.Describe();
    return door.Stderr();
  };
  run(kLogon);
  EXPECT_EQ(TakeInstanceMessages(tree.Scratch(1)).size(), 1u);
  {
    // Every block taken (the door's reports, stderr.txt, are already there).
    std::ofstream fill(dir + "/fill", std::ios::binary);
    const std::string block(4096, 'x');
    while (fill.write(block.data(), block.size())) {}
  }
  run(kLogoff);
  std::filesystem::remove(dir + "/fill");  // room for the watch's reports
  // Ann hung up on node 3: the watch's announcing her shows that its look
  // went past Jade's node.
  tree.SetInstances(ReadFile(kWwivData + "/instance.dat.one-logged-off") +
                    InstanceRecord(3, 7, 0x0000, 1798257100));
  WriteFile(dir + "/WWIVCALL.3", "ZK2 I 7 1798257100 1 0 Ann Bell\r\n------\r\n");
  Launch launch = Watch();
  launch.dir = dir;
  DoorRun watch(launch);
  ASSERT_TRUE(Eventually([&] { return watch.Stderr().find("Ann Bell left node 3") !=
                                      std::string::npos; }))
      << watch.Describe();
  watch.Signal(SIGTERM);
  ASSERT_TRUE(watch.Wait(5s));
  int jade = 0;
  for (const InstanceMessage& m : TakeInstanceMessages(tree.Scratch(1))) {
    jade += m.message == AlertText("Jade Willows", kLogoffMessage, 2);
  }
  EXPECT_EQ(jade, 1) << "Rex got Jade's logoff " << jade << " times";
}

// `watch --logons`: Jade (known from her earlier menu logoff) logs on while
// the watch runs, with no LOGON_CMD: Rex gets her logon from the watch.
TEST_F(WwivBbs, WatchWithLogonsAnnouncesALogonNoDoorRanFor) {
  const std::string rex = ReadFile(kWwivData + "/instance.dat.one-on").substr(0, 200);
  tree.SetInstances(rex + InstanceRecord(2, 2, 0x0001, 1798257000));
  RunDoor(kLogoff, "JADE WILLOWS", 2);  // her earlier call, from the menu
  tree.SetInstances(rex + InstanceRecord(2, 2, 0x0000, 1798257000));
  EXPECT_EQ(TakeInstanceMessages(tree.Scratch(1)).size(), 1u);
  Launch launch = Watch();
  launch.args = {"watch", "--logons"};
  DoorRun watch(launch);
  ASSERT_TRUE(Eventually([&] { return watch.Stderr().find("watching") != std::string::npos; }))
      << watch.Describe();
  tree.SetInstances(rex + InstanceRecord(2, 2, 0x0001, 1798257100));  // she calls again
  std::vector<InstanceMessage> got;
  ASSERT_TRUE(Eventually([&] {
    for (InstanceMessage& m : TakeInstanceMessages(tree.Scratch(1))) got.push_back(m);
    return !got.empty();
  })) << watch.Describe();
  EXPECT_EQ(got[0].message, AlertText("Jade Willows", kLogonMessage, 2));
  watch.Signal(SIGTERM);
  ASSERT_TRUE(watch.Wait(5s));
  EXPECT_EQ(watch.Stderr(), "zk-alerts: watching " + tree.InstanceDat() +
                                " for callers who log on and who hang up\n"
                                "zk-alerts: no name known yet for WWIV user 3 (on node 1): their "
                                "logon and hang-up are not announced; a name is learned from the "
                                "first run of ZK120LO or ZK120LI for them\n");
  Launch bad = Watch();
  bad.args = {"watch", "--logon"};
  DoorRun usage(bad);
  ASSERT_TRUE(usage.Wait());
  EXPECT_EQ(usage.ExitCode(), 2);
}

}  // namespace
}  // namespace zk::testing
