// The built zk-alerts as BBSes run it: `take` from a plug-in while the
// built logon and logoff programs post to the same node at once, and `show`
// as a door at a menu, the caller on a socket, a pseudo-terminal on standard
// input and output, or a serial device.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "machine/files.h"
#include "tests/reliability_support.h"

namespace zk::testing {
namespace {

const std::string kAlerts = ZK_BINARY_DIR "/zk-alerts";

// Splits a node file's bytes into alerts of six lines; a torn alert fails.
::testing::AssertionResult SplitAlerts(const std::string& bytes,
                                       const std::map<std::string, int>& known,
                                       std::vector<int>& seen) {
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = at;
    for (int line = 0; line < 6 && end != std::string::npos; ++line) {
      end = bytes.find("\r\n", end);
      if (end != std::string::npos) end += 2;
    }
    const std::string alert = bytes.substr(at, end == std::string::npos ? end : end - at);
    auto found = known.find(alert);
    if (found == known.end()) {
      return ::testing::AssertionFailure() << "a torn or unknown alert at byte " << at << ": "
                                           << alert.substr(0, 200);
    }
    ++seen[size_t(found->second)];
    at = end == std::string::npos ? bytes.size() : end;
  }
  return ::testing::AssertionSuccess();
}

std::string CallerName(int run) {
  char name[32];
  std::snprintf(name, sizeof name, "Caller Number %03d", run);
  return name;
}

// Logons and logoffs on nodes 2..61 all post to node 1 while four takers run
// `zk-alerts take 1` over and over: every alert comes out of exactly one take
// or is still in the file, whole.
TEST(AlertsTake, ManyWritersAndTakersAtOnceLoseDoubleAndTearNothing) {
  constexpr int kWriters = 60;
  constexpr int kTakers = 4;
  Site site(kWriters + 1);
  std::atomic<bool> writing{true};
  std::atomic<int> takes{0};
  std::vector<std::thread> takers;
  for (int t = 0; t < kTakers; ++t) {
    takers.emplace_back([&, t] {
      const std::string out = site / ("taken" + std::to_string(t));
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      // Started before the writers, so that takes run between their
      // appends. Alternately with the directory named and from ZK.CFG.
      for (int k = 0; writing || k == 0; ++k) {
        Launch launch;
        launch.program = kAlerts;
        launch.dir = site.path();
        launch.args = {"take", "1"};
        if (k % 2) launch.args.push_back(site.sem());
        launch.stdout_fd = fd;
        DoorRun take(launch);
        if (!take.Wait() || take.ExitCode() != 0) {
          ADD_FAILURE() << take.Describe();
          break;
        }
        ++takes;
      }
      close(fd);
    });
  }
  std::map<std::string, int> writer_of_alert;
  std::vector<std::unique_ptr<DoorRun>> writers;
  for (int i = 0; i < kWriters; ++i) {
    const std::string dir = site / ("n" + std::to_string(i));
    std::filesystem::create_directory(dir);
    const bool logon = i % 2 == 0;
    Launch launch;
    launch.program = logon ? kLogon : kLogoff;
    launch.dir = site.path();
    launch.args = {site.WriteDoorSys("n" + std::to_string(i) + "/DOOR.SYS", CallerName(i), i + 2)};
    writers.push_back(std::make_unique<DoorRun>(launch));
    writer_of_alert[AlertFor(CallerName(i), logon ? kLogonMessage : kLogoffMessage,
                             std::to_string(i + 2))] = i;
  }

  for (auto& run : writers) {
    ASSERT_TRUE(run->Wait(50s)) << run->Describe();
    EXPECT_EQ(run->ExitCode(), 0) << run->Describe();
  }
  writing = false;
  for (std::thread& t : takers) t.join();

  std::vector<int> seen(kWriters, 0);
  size_t taken_bytes = 0;
  for (int t = 0; t < kTakers; ++t) {
    const std::string taken = ReadFile(site / ("taken" + std::to_string(t)));
    taken_bytes += taken.size();
    EXPECT_TRUE(SplitAlerts(taken, writer_of_alert, seen)) << "taker " << t;
  }
  EXPECT_TRUE(SplitAlerts(ReadFile(site.NodeFile(1)), writer_of_alert, seen)) << "NODE1.RA";
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(seen[size_t(i)], 1) << "writer " << i;
  EXPECT_GT(taken_bytes, 0u);
  RecordProperty("takes", takes.load());
}

struct TakeRun {
  int exit_code;
  std::string out, err;
};

TakeRun Take(const Site& site, const std::vector<std::string>& args, const char* out_path = nullptr) {
  TempDir spool;
  const std::string out = out_path ? out_path : spool / "out";
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  Launch launch;
  launch.program = kAlerts;
  launch.dir = site.path();
  launch.args = args;
  launch.stdout_fd = fd;
  DoorRun run(launch);
  run.Wait();
  close(fd);
  return {run.ExitCode(), out_path ? "" : ReadFile(out), run.Stderr()};
}

TEST(AlertsTake, TakesTheWholeFileOnceAndNamesWhatFails) {
  Site site(3);
  const std::string alerts = AlertFor("Jane Doe", kLogonMessage, "2") +
                             AlertFor("Jane Doe", kLogoffMessage, "2");
  WriteFile(site.NodeFile(1), alerts);
  TakeRun first = Take(site, {"take", "1"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, alerts);
  EXPECT_EQ(ReadFile(site.NodeFile(1)), "");
  TakeRun again = Take(site, {"take", "1"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "");
  // A node nobody posted to yet: nothing, and no file made for it.
  TakeRun none = Take(site, {"take", "3", site.sem()});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "");
  EXPECT_FALSE(FileExists(site.NodeFile(3)));

  // Standard output that cannot take the bytes: the alerts stay.
  WriteFile(site.NodeFile(2), alerts);
  TakeRun full = Take(site, {"take", "2"}, "/dev/full");
  EXPECT_EQ(full.exit_code, 1);
  EXPECT_NE(full.err.find("the alerts not written out stay in " + site.NodeFile(2)), std::string::npos)
      << full.err;
  EXPECT_EQ(ReadFile(site.NodeFile(2)), alerts);

  // A link in place of a node file is never read or emptied.
  WriteFile(site / "secret", "not an alert\r\n");
  std::filesystem::remove(site.NodeFile(2));
  std::filesystem::create_symlink(site / "secret", site.NodeFile(2));
  TakeRun link = Take(site, {"take", "2"});
  EXPECT_EQ(link.exit_code, 1);
  EXPECT_EQ(link.out, "");
  EXPECT_NE(link.err.find(site.NodeFile(2) + ": a symbolic link"), std::string::npos) << link.err;
  EXPECT_EQ(ReadFile(site / "secret"), "not an alert\r\n");

  struct Bad {
    std::vector<std::string> args;
    int exit_code;
    std::string says;
  };
  const Bad bad[] = {
      {{"take", "0"}, 2, "a number from 1 to 32767, not '0'"},
      {{"take", "2x"}, 2, "not '2x'"},
      {{"take", "40000"}, 2, "not '40000'"},
      {{"take"}, 2, "usage: zk-alerts take NODE [DIR]"},
      {{"peek", "1"}, 2, "unknown command"},
  };
  for (const Bad& b : bad) {
    TakeRun run = Take(site, b.args);
    EXPECT_EQ(run.exit_code, b.exit_code) << b.args[0];
    EXPECT_NE(run.err.find(b.says), std::string::npos) << run.err;
  }
  // Without ZK.CFG and without a directory named, the missing file is named.
  std::filesystem::remove(site / "ZK.CFG");
  TakeRun unconfigured = Take(site, {"take", "1"});
  EXPECT_EQ(unconfigured.exit_code, 1);
  EXPECT_NE(unconfigured.err.find(site / "ZK.CFG"), std::string::npos) << unconfigured.err;
}

// A DOOR32.SYS for Jade Willows on node 2; comm type, handle and emulation
// as given.
std::string WriteDoor32(const Site& site, int comm_type, int handle, int emulation) {
  const std::vector<std::string> lines = {std::to_string(comm_type),
                                          std::to_string(handle),
                                          "38400",
                                          "Test BBS",
                                          "1",
                                          "Jade Willows",
                                          "Jade",
                                          "255",
                                          "60",
                                          std::to_string(emulation),
                                          "2"};
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  WriteFile(site / "door32.sys", text);
  return site / "door32.sys";
}

// show for the caller on `socket`, handed over on descriptor 3 (DOOR32.SYS of
// comm type 2).
Launch ShowOnSocket(const Site& site, const CallerSocket& socket, int emulation) {
  Launch launch;
  launch.program = kAlerts;
  launch.dir = site.path();
  launch.args = {"show", WriteDoor32(site, 2, 3, emulation)};
  launch.fd3 = socket.door();
  return launch;
}

// The caller's end of a pseudo-terminal that the door gets on standard input
// and output, as a BBS runs a door on a pty.
struct CallerTerminal {
  CallerTerminal() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) std::abort();
    slave_path = ptsname(master);
    termios raw;
    int slave = open(slave_path.c_str(), O_RDWR | O_NOCTTY);
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    close(slave);
  }
  ~CallerTerminal() { close(master); }
  std::string Read() {
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) all.append(buf, size_t(n));
    return all;
  }
  int master = -1;
  std::string slave_path;
};

enum class LineKind { kSocketHandle, kStdioTerminal, kSerialDevice };

struct ShowCase {
  const char* name;
  LineKind line;
  int emulation;
};

class AlertsShow : public ::testing::TestWithParam<ShowCase> {};

// What `read` takes from the caller's end while `run` lasts, and after: read
// as the door writes, so that the line never fills up.
template <typename Read>
std::string ReadWhileRunning(DoorRun& run, Read read) {
  std::string received;
  while (run.Running()) {
    received += read();
    std::this_thread::sleep_for(2ms);
  }
  return received + read();
}

// Runs show for the case's line with the given drop file; the caller's bytes.
std::string RunShow(const Site& site, const ShowCase& c, DoorRun*& ended,
                    std::unique_ptr<DoorRun>& run) {
  Launch launch;
  launch.program = kAlerts;
  launch.dir = site.path();
  std::string received;
  if (c.line == LineKind::kSocketHandle) {
    CallerSocket socket;
    run = std::make_unique<DoorRun>(ShowOnSocket(site, socket, c.emulation));
    // Read as the door sends: show ends once the caller has taken it all.
    received = ReadWhileRunning(*run, [&] { return socket.Read(); });
  } else if (c.line == LineKind::kStdioTerminal) {
    CallerTerminal terminal;
    launch.args = {"show", WriteDoor32(site, 2, -1, c.emulation)};
    launch.console = terminal.slave_path;
    run = std::make_unique<DoorRun>(launch);
    // The terminal is read as the door writes, so it never fills up.
    received = ReadWhileRunning(*run, [&] { return terminal.Read(); });
  } else {
    CallerTerminal serial;
    launch.args = {"show", site.WriteDoorSys("DOOR.SYS", "Jade Willows", 2, 1)};
    launch.env = {"ZK_COM1=" + serial.slave_path};
    run = std::make_unique<DoorRun>(launch);
    received = ReadWhileRunning(*run, [&] { return serial.Read(); });
  }
  ended = run.get();
  return received;
}

TEST_P(AlertsShow, SendsThePendingAlertsWithoutClearingAndEmptiesTheFile) {
  const ShowCase& c = GetParam();
  Site site(3);
  const std::string alerts = AlertFor("Rex Ortega", kLogonMessage, "1") +
                             AlertFor("Rex Ortega", kLogoffMessage, "1");
  WriteFile(site.NodeFile(2), alerts);
  WriteFile(site.NodeFile(1), "for node 1\r\n");
  std::unique_ptr<DoorRun> run;
  DoorRun* ended = nullptr;
  const std::string received = RunShow(site, c, ended, run);
  ASSERT_EQ(ended->ExitCode(), 0) << ended->Describe();
  // The alerts as they are, then the colours put back for an ANSI caller.
  EXPECT_EQ(received, alerts + (c.emulation == 0 ? "" : "\x1b[0m"));
  EXPECT_EQ(ReadFile(site.NodeFile(2)), "");
  EXPECT_EQ(ReadFile(site.NodeFile(1)), "for node 1\r\n");
}

TEST_P(AlertsShow, ReturnsAtOnceWithNothingSentWhenNoneArePending) {
  const ShowCase& c = GetParam();
  Site site(3);
  WriteFile(site.NodeFile(1), "for node 1\r\n");
  std::unique_ptr<DoorRun> run;
  DoorRun* ended = nullptr;
  EXPECT_EQ(RunShow(site, c, ended, run), "");
  EXPECT_EQ(ended->ExitCode(), 0) << ended->Describe();
  EXPECT_EQ(ended->Stderr(), "");
  EXPECT_EQ(ReadFile(site.NodeFile(1)), "for node 1\r\n");
}

INSTANTIATE_TEST_SUITE_P(Lines, AlertsShow,
                         ::testing::Values(ShowCase{"SocketHandleAnsi", LineKind::kSocketHandle, 1},
                                           ShowCase{"SocketHandlePlain", LineKind::kSocketHandle, 0},
                                           ShowCase{"StdioTerminalAnsi", LineKind::kStdioTerminal, 1},
                                           ShowCase{"SerialDeviceAnsi", LineKind::kSerialDevice, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// One call on node 2 as Mystic makes it: the node's process (here the test,
// started when the call came in) runs the logon door from the start menu, then
// show at the main menu, each a door run of its own with DOOR32.SYS and the
// caller's line. Alerts left in the node file hours before the call are
// dropped and reported; those posted during the call are shown, also one
// posted before the logon door ran, which leaves the old ones too (the file
// cannot tell which came when), and the same alert posted again after a BBS
// that shows NODE files itself erased the file.
TEST(AlertsShowStale, WhatWasLeftBeforeTheCallIsDroppedAndWhatCameDuringItIsShown) {
  if (!std::filesystem::exists("/proc/self/stat")) {
    GTEST_SKIP() << "no /proc: the programs cannot tell which processes they run under";
  }
  struct Case {
    const char* name;
    bool logon_door;               // the call ran ZK120LI on node 2 first
    bool posted_before_logon;      // node 1's logon reached node 2 before it
    bool erased_and_posted_again;  // erased without the lock after the logon; Jade's logoff again
    bool old_dropped;
  };
  const Case cases[] = {
      {"LogonThenAnAlertThenShow", true, false, false, true},
      {"AnAlertBeforeTheLogonDoor", true, true, false, false},
      {"NoLogonDoorThisCall", false, false, false, false},
      {"ErasedAndTheSameAlertPostedAgain", true, false, true, false},
  };
  for (const Case& c : cases) {
    Site site(3);
    // Jade's own logoff from node 1, two hours ago, while node 2 stood empty.
    const std::string old = AlertFor("Jade Willows", kLogoffMessage, "1");
    WriteFile(site.NodeFile(2), old);
    ASSERT_TRUE(WrittenAgo(site.NodeFile(2), 7200));
    auto rex_logs_on = [&] {
      Launch rex;
      rex.dir = site.path();
      rex.args = {site.WriteDoorSys("DOOR.SYS", "Rex Ortega", 1)};
      DoorRun run(rex);
      ASSERT_TRUE(run.Wait()) << c.name;
      ASSERT_EQ(run.ExitCode(), 0) << c.name << run.Describe();
    };
    if (c.posted_before_logon) rex_logs_on();
    if (c.logon_door) {
      CallerSocket socket;
      Launch jade;
      jade.dir = site.path();
      jade.args = {WriteDoor32(site, 2, 3, 1)};
      jade.fd3 = socket.door();
      DoorRun logon(jade);
      ReadWhileRunning(logon, [&] { return socket.Read(); });
      ASSERT_EQ(logon.ExitCode(), 0) << c.name << logon.Describe();
    }
    if (c.erased_and_posted_again) {
      std::remove(site.NodeFile(2).c_str());
      Launch jade;
      jade.program = kLogoff;
      jade.dir = site.path();
      jade.args = {site.WriteDoorSys("DOOR.SYS", "Jade Willows", 1)};
      DoorRun logoff(jade);
      ASSERT_TRUE(logoff.Wait()) << c.name;
      ASSERT_EQ(logoff.ExitCode(), 0) << c.name << logoff.Describe();
    }
    if (!c.posted_before_logon) rex_logs_on();
    const std::string rex = AlertFor("Rex Ortega", kLogonMessage, "1");
    ASSERT_EQ(ReadFile(site.NodeFile(2)), old + rex) << c.name;

    CallerSocket socket;
    DoorRun show(ShowOnSocket(site, socket, 0));
    const std::string received = ReadWhileRunning(show, [&] { return socket.Read(); });
    EXPECT_EQ(show.ExitCode(), 0) << c.name << show.Describe();
    EXPECT_EQ(received, (c.old_dropped ? "" : old) + rex) << c.name;
    EXPECT_EQ(ReadFile(site.NodeFile(2)), "") << c.name;
    const std::string report = "zk-alerts: 1 alert in " + site.NodeFile(2) +
                               " from before this call began was dropped, not shown";
    EXPECT_EQ(show.Stderr().find(report) != std::string::npos, c.old_dropped)
        << c.name << ": " << show.Stderr();
    // The logon's note goes with the take.
    EXPECT_FALSE(std::filesystem::exists(site.sem() + "/.NODE2.RA.logon")) << c.name;
  }
}

// A logon that cannot note its own node file (a link in its place) says so
// and posts to every other node all the same; nothing is noted or followed.
TEST(AlertsShowStale, ALogonThatCannotNoteSaysSoAndPostsAllTheSame) {
  Site site(3);
  const std::string elsewhere = site.path() + "/elsewhere.txt";
  WriteFile(elsewhere, "not an alert\r\n");
  ASSERT_EQ(symlink(elsewhere.c_str(), site.NodeFile(2).c_str()), 0);
  Launch jade;
  jade.dir = site.path();
  jade.args = {site.WriteDoorSys("DOOR.SYS", "Jade Willows", 2)};
  DoorRun logon(jade);
  ASSERT_TRUE(logon.Wait());
  EXPECT_EQ(logon.ExitCode(), 0) << logon.Describe();
  EXPECT_NE(logon.Stderr().find("cannot note what " + site.NodeFile(2) +
                                " holds at the logon: a symbolic link"),
            std::string::npos)
      << logon.Stderr();
  const std::string alert = AlertFor("Jade Willows", kLogonMessage, "2");
  EXPECT_EQ(ReadFile(site.NodeFile(1)), alert);
  EXPECT_EQ(ReadFile(site.NodeFile(3)), alert);
  EXPECT_EQ(ReadFile(elsewhere), "not an alert\r\n");
  EXPECT_FALSE(std::filesystem::exists(site.sem() + "/.NODE2.RA.logon"));
}

TEST(AlertsShowEnds, ACallerAlreadyGoneLeavesTheAlertsForTheNextShow) {
  Site site(3);
  const std::string alerts = AlertFor("Rex Ortega", kLogonMessage, "1");
  WriteFile(site.NodeFile(2), alerts);
  CallerSocket socket;
  socket.HangUp();
  DoorRun run(ShowOnSocket(site, socket, 1));
  ASSERT_TRUE(run.Wait()) << run.Describe();
  EXPECT_EQ(ReadFile(site.NodeFile(2)), alerts) << run.Describe();
}

TEST(AlertsShowEnds, AMissingDropFileTakesTheDoorsErrorEnd) {
  Site site(3);
  WriteFile(site.NodeFile(2), "kept\r\n");
  Launch launch;
  launch.program = kAlerts;
  launch.dir = site.path();
  launch.args = {"show", site / "NOSUCH.SYS"};
  std::string out;
  TempDir spool;
  int fd = open((spool / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  launch.stdout_fd = fd;
  DoorRun run(launch);
  ASSERT_TRUE(run.Wait()) << run.Describe();
  close(fd);
  EXPECT_EQ(run.ExitCode(), 0);
  EXPECT_NE(ReadFile(spool / "out").find("NOSUCH.SYS"), std::string::npos);
  EXPECT_EQ(ReadFile(site.NodeFile(2)), "kept\r\n");
}

// Many alerts, each from a caller of its own, and how far a stream of them
// runs whole.
struct AlertRun {
  explicit AlertRun(int count) {
    for (int i = 0; i < count; ++i) {
      alerts.push_back(AlertFor(CallerName(i), kLogonMessage, "1"));
      all += alerts.back();
    }
  }
  std::string From(size_t first) const {
    std::string rest;
    for (size_t i = first; i < alerts.size(); ++i) rest += alerts[i];
    return rest;
  }
  // How many alerts `bytes` starts with, whole and in order; what follows
  // them must be the start of the next (a line cut mid-alert).
  size_t WholeAtStart(const std::string& bytes) const {
    size_t at = 0, n = 0;
    while (n < alerts.size() && bytes.compare(at, alerts[n].size(), alerts[n]) == 0 &&
           at + alerts[n].size() <= bytes.size()) {
      at += alerts[n].size();
      ++n;
    }
    EXPECT_TRUE(n == alerts.size() || alerts[n].compare(0, bytes.size() - at, bytes, at) == 0)
        << "torn or foreign bytes after alert " << n;
    return n;
  }
  // The alerts `file` holds are the last ones, whole and in order: the index
  // of the first, or npos when it holds anything else.
  size_t KeptFrom(const std::string& file) const {
    for (size_t first = 0; first <= alerts.size(); ++first) {
      if (file.size() == all.size() - Offset(first)) return From(first) == file ? first : std::string::npos;
    }
    return std::string::npos;
  }
  size_t Offset(size_t first) const {
    size_t at = 0;
    for (size_t i = 0; i < first; ++i) at += alerts[i].size();
    return at;
  }
  std::vector<std::string> alerts;
  std::string all;
};

// Reads a pipe until `limit` bytes or its end; sleep_ms between reads.
std::string ReadPipe(int fd, size_t limit, int sleep_ms = 0,
                     const std::function<void(size_t)>& after_read = nullptr) {
  std::string got;
  char buf[4096];
  while (got.size() < limit) {
    ssize_t n = read(fd, buf, std::min(sizeof buf, limit - got.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, size_t(n));
    if (after_read) after_read(got.size());
    if (sleep_ms) std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
  }
  return got;
}

// `zk-alerts take 1` into a pipe the test reads.
std::unique_ptr<DoorRun> TakeIntoPipe(const Site& site, int& read_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
  Launch launch;
  launch.program = kAlerts;
  launch.dir = site.path();
  launch.args = {"take", "1"};
  launch.stdout_fd = fds[1];
  auto run = std::make_unique<DoorRun>(launch);
  close(fds[1]);
  read_end = fds[0];
  return run;
}

TEST(AlertsTakeFaults, AReaderThatGoesAwayEarlyLeavesWhatItDidNotReadAndNoSignalDeath) {
  struct Case {
    const char* name;
    int alerts;
    size_t reads;  // bytes the reader takes before it closes the pipe
  };
  const size_t one = AlertRun(1).all.size();
  const Case cases[] = {
      {"AllInThePipeOneAlertRead", 5, one},
      {"ManyCutMidAlert", 3000, 20000},
      {"NothingRead", 40, 0},
  };
  for (const Case& c : cases) {
    Site site(3);
    AlertRun run(c.alerts);
    WriteFile(site.NodeFile(1), run.all);
    int reader = -1;
    auto take = TakeIntoPipe(site, reader);
    // The whole file is in the pipe or on its way before the reader leaves.
    if (c.reads == 0) std::this_thread::sleep_for(50ms);
    const std::string got = ReadPipe(reader, c.reads);
    close(reader);
    ASSERT_TRUE(take->Wait()) << c.name << ": " << take->Describe();
    EXPECT_EQ(take->TermSignal(), 0) << c.name;
    EXPECT_EQ(take->ExitCode(), 1) << c.name << ": " << take->Describe();
    const size_t read_whole = run.WholeAtStart(got);
    EXPECT_EQ(run.KeptFrom(ReadFile(site.NodeFile(1))), read_whole)
        << c.name << ": the node file must start with the first alert not read whole";
    EXPECT_EQ(ListDir(site.sem()), std::vector<std::string>{"NODE1.RA"}) << c.name;
  }
}

TEST(AlertsTakeFaults, SigtermIntoASlowPipeEndsAtAWholeAlertAndNothingComesTwice) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    Site site(3);
    AlertRun run(3000);
    WriteFile(site.NodeFile(1), run.all);
    int reader = -1;
    auto take = TakeIntoPipe(site, reader);
    bool sent = false;
    // A reader slower than the take: the signal comes in the middle.
    const std::string got = ReadPipe(reader, std::string::npos, 1, [&](size_t total) {
      if (!sent && total > 60000) {
        take->Signal(sig);
        sent = true;
      }
    });
    close(reader);
    ASSERT_TRUE(take->Wait()) << take->Describe();
    EXPECT_EQ(take->ExitCode(), 1) << SignalName(sig) << ": " << take->Describe();
    EXPECT_NE(take->Stderr().find("stopped by a signal"), std::string::npos) << take->Stderr();
    // What the reader got is whole; the rest is in the file, once.
    const size_t whole = run.WholeAtStart(got);
    EXPECT_EQ(got.size(), run.Offset(whole)) << SignalName(sig) << ": a torn alert was read";
    EXPECT_LT(whole, run.alerts.size()) << SignalName(sig) << ": the take ended before the signal";
    EXPECT_EQ(run.KeptFrom(ReadFile(site.NodeFile(1))), whole) << SignalName(sig);
  }
}

TEST(AlertsTakeFaults, ATakeKilledMidWayLosesNothingAndTheNextTakeHasTheRest) {
  Site site(3);
  AlertRun run(2000);
  WriteFile(site.NodeFile(1), run.all);
  int reader = -1;
  auto take = TakeIntoPipe(site, reader);
  // The reader takes some, then stops reading: the take hangs on the pipe.
  std::string got = ReadPipe(reader, 30000);
  ASSERT_TRUE(Eventually([&] { return ListDir(site.sem()).size() == 2; })) << "no spool";
  std::this_thread::sleep_for(100ms);
  take->Signal(SIGKILL);
  ASSERT_TRUE(take->Wait());
  got += ReadPipe(reader, std::string::npos);  // what the pipe still held
  close(reader);
  // A new alert, posted after the kill, comes after the rest.
  const std::string later = AlertFor("Late Caller", kLogonMessage, "2");
  AppendLocked(site.NodeFile(1), later);
  TakeRun next = Take(site, {"take", "1"});
  EXPECT_EQ(next.exit_code, 0) << next.err;
  const size_t whole = run.WholeAtStart(got);
  ASSERT_EQ(got.size(), run.Offset(whole));
  // Nothing lost; at most the page the pipe held comes twice.
  const size_t again_from = run.KeptFrom(next.out.substr(0, next.out.size() - later.size()));
  ASSERT_NE(again_from, std::string::npos) << "the next take's alerts are not the rest, in order";
  EXPECT_LE(again_from, whole);
  EXPECT_LE(run.Offset(whole) - run.Offset(again_from), 4096u) << "came twice";
  EXPECT_TRUE(next.out.ends_with(later));
  EXPECT_EQ(ListDir(site.sem()), std::vector<std::string>{"NODE1.RA"});
}

TEST(AlertsTakeFaults, AHugeNodeFileIsTakenInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#else
  Site site(3);
  // 128 MiB of alerts, under a 48 MiB limit on the take's address space.
  const std::string block = AlertRun(200).all;
  size_t size = 0;
  {
    std::ofstream file(site.NodeFile(1), std::ios::binary);
    for (; size < (128u << 20); size += block.size()) file << block;
  }
  Launch launch;
  launch.program = kAlerts;
  launch.dir = site.path();
  launch.args = {"take", "1"};
  launch.address_space_limit = 48u << 20;
  int reader = -1;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  launch.stdout_fd = fds[1];
  DoorRun take(launch);
  close(fds[1]);
  reader = fds[0];
  // Read as it comes, compared with the alerts written, block by block.
  size_t got = 0, wrong = 0;
  std::string buffer;
  for (char chunk[65536];;) {
    ssize_t n = read(reader, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, size_t(n));
    size_t whole = buffer.size() / block.size() * block.size();
    for (size_t at = 0; at < whole; at += block.size()) wrong += buffer.compare(at, block.size(), block) != 0;
    buffer.erase(0, whole);
    got += size_t(n);
  }
  close(reader);
  ASSERT_TRUE(take.Wait(120s)) << take.Describe();
  EXPECT_EQ(take.ExitCode(), 0) << take.Describe();
  EXPECT_EQ(got, size);
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(std::filesystem::file_size(site.NodeFile(1)), 0u);
#endif
}

TEST(AlertsTakeFaults, LinksAndMissingDirectoriesAreReportedAndNothingIsTakenOrShown) {
  Site site(3);
  WriteFile(site / "secret", "not an alert\r\n");
  ASSERT_EQ(link((site / "secret").c_str(), site.NodeFile(2).c_str()), 0);
  TakeRun hard = Take(site, {"take", "2"});
  EXPECT_EQ(hard.exit_code, 1);
  EXPECT_EQ(hard.out, "");
  EXPECT_NE(hard.err.find(site.NodeFile(2) + ": a hard link"), std::string::npos) << hard.err;
  EXPECT_EQ(ReadFile(site / "secret"), "not an alert\r\n");
  // show refuses it the same way, with a caller there to show it to.
  CallerSocket socket;
  DoorRun show(ShowOnSocket(site, socket, 0));
  ASSERT_TRUE(show.Wait()) << show.Describe();
  EXPECT_EQ(show.ExitCode(), 1) << show.Describe();
  EXPECT_NE(show.Stderr().find(site.NodeFile(2) + ": a hard link"), std::string::npos)
      << show.Stderr();
  EXPECT_EQ(socket.Read(), "");
  EXPECT_EQ(ReadFile(site / "secret"), "not an alert\r\n");

  TakeRun missing = Take(site, {"take", "2", site / "nosuch"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find(site / "nosuch" + " does not exist"), std::string::npos)
      << missing.err;
}

// A DOOR.SYS whose node line reads `node`.
std::string WriteDoorSysNode(const Site& site, const std::string& node) {
  std::vector<std::string> lines(20, "");
  lines[0] = "COM0:";
  lines[1] = "38400";
  lines[2] = "8";
  lines[3] = node;
  lines[9] = "Jade Willows";
  lines[18] = "60";
  lines[19] = "GR";
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  WriteFile(site / "DOOR.SYS", text);
  return site / "DOOR.SYS";
}

TEST(AlertsShowFaults, ANodeThatIsNotConfiguredIsRefusedAndNoFileIsTaken) {
  struct Case {
    const char* name;
    std::function<std::string(const Site&)> drop;
    std::string says;
  };
  const Case cases[] = {
      {"DorinfoHasNoNode", [](const Site& s) { return s.WriteDorinfo("JADE", "WILLOWS"); },
       "gives no node number"},
      {"Zero", [](const Site& s) { return WriteDoorSysNode(s, "0"); }, "gives node 0, not one of"},
      {"Negative", [](const Site& s) { return WriteDoorSysNode(s, "-5"); }, "gives node -5"},
      {"BeyondTheCount", [](const Site& s) { return WriteDoorSysNode(s, "9"); },
       "not one of the nodes 1 to 4"},
      {"Huge", [](const Site& s) { return WriteDoorSysNode(s, "99999999999"); },
       "gives node 99999999999"},
  };
  for (const Case& c : cases) {
    Site site(4);
    for (int n : {1, 2, 3, 4}) WriteFile(site.NodeFile(n), "kept\r\n");
    WriteFile(site.sem() + "/NODE0.RA", "kept\r\n");
    WriteFile(site.sem() + "/NODE32767.RA", "kept\r\n");
    Launch launch;
    launch.program = kAlerts;
    launch.dir = site.path();
    launch.args = {"show", c.drop(site)};
    DoorRun run(launch);
    ASSERT_TRUE(run.Wait()) << c.name;
    EXPECT_EQ(run.ExitCode(), 1) << c.name << ": " << run.Describe();
    EXPECT_NE(run.Stderr().find(c.says), std::string::npos) << c.name << ": " << run.Stderr();
    EXPECT_NE(run.Stderr().find("no alerts were taken"), std::string::npos) << run.Stderr();
    for (const std::string& name : ListDir(site.sem())) {
      EXPECT_EQ(ReadFile(site.sem() + "/" + name), "kept\r\n") << c.name << ": " << name;
    }
  }
}

TEST(AlertsShowFaults, ALocalSessionWithNoScreenSendsToNobodyAndTakesNothing) {
  Site site(3);
  WriteFile(site.NodeFile(2), "kept\r\n");
  Launch launch;
  launch.program = kAlerts;
  launch.dir = site.path();
  launch.args = {"show", site.WriteDoorSys("DOOR.SYS", "Jade Willows", 2, 0)};
  DoorRun run(launch);
  ASSERT_TRUE(run.Wait()) << run.Describe();
  EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
  EXPECT_EQ(ReadFile(site.NodeFile(2)), "kept\r\n");
  EXPECT_NE(run.Stderr().find("no caller's line and no local screen"), std::string::npos)
      << run.Stderr();
}

TEST(AlertsShowFaults, ReportsNeverReachTheCallersLine) {
  // The BBS hands its pseudo-terminal over on all three descriptors, and
  // there is no ZK.CFG: the report goes to the ZK_LOG file only.
  Site site(3);
  WriteFile(site.NodeFile(2), "kept\r\n");
  std::filesystem::remove(site / "ZK.CFG");
  CallerTerminal terminal;
  Launch launch;
  launch.program = kAlerts;
  launch.dir = site.path();
  launch.args = {"show", WriteDoor32(site, 2, -1, 1)};
  launch.console = terminal.slave_path;
  launch.stderr_on_console = true;
  launch.env = {"ZK_LOG=" + site / "zk.log"};
  DoorRun run(launch);
  const std::string received = ReadWhileRunning(run, [&] { return terminal.Read(); });
  EXPECT_EQ(run.ExitCode(), 1) << run.Describe();
  EXPECT_EQ(received, "");
  EXPECT_NE(ReadFile(site / "zk.log").find("ZK.CFG"), std::string::npos) << ReadFile(site / "zk.log");
  EXPECT_EQ(ReadFile(site.NodeFile(2)), "kept\r\n");
}

enum class CallerEnd { kHangsUpAfter20000Bytes, kStopsReading };

struct LineFault {
  const char* name;
  LineKind line;
  CallerEnd end;
};

class AlertsShowLineFaults : public ::testing::TestWithParam<LineFault> {};

// 3000 alerts for node 2; the caller takes 20,000 bytes and hangs up, or
// stops reading until the send time-out. Meanwhile ZK120LI on node 3 posts
// to node 2 without waiting for the show. Every alert is then either shown
// whole or still in the file, in order, with the new one behind them.
TEST_P(AlertsShowLineFaults, WhatTheCallerDidNotGetStaysInOrderInFrontOfWhatCameMeanwhile) {
  const LineFault& c = GetParam();
  Site site(3);
  AlertRun run(3000);
  WriteFile(site.NodeFile(2), run.all);
  Launch launch;
  launch.program = kAlerts;
  launch.dir = site.path();
  launch.env = {"ZK_SEND_TIMEOUT=1"};
  std::string received;
  std::unique_ptr<DoorRun> show;
  std::unique_ptr<CallerSocket> socket;
  std::unique_ptr<CallerTerminal> terminal;
  if (c.line == LineKind::kSocketHandle) {
    socket = std::make_unique<CallerSocket>();
    launch.args = {"show", WriteDoor32(site, 2, 3, 0)};
    launch.fd3 = socket->door();
  } else {
    terminal = std::make_unique<CallerTerminal>();
    launch.args = {"show", WriteDoor32(site, 2, -1, 0)};
    launch.console = terminal->slave_path;
  }
  show = std::make_unique<DoorRun>(launch);
  if (socket) {
    close(socket->fds[1]);  // the door's end is the door's alone now
    socket->fds[1] = -1;
  }
  // Reads what is there, `most` bytes at most.
  auto read_some = [&](size_t most = std::string::npos) {
    char buf[4096];
    const int fd = socket ? socket->caller() : terminal->master;
    for (ssize_t n; received.size() < most &&
                    (n = read(fd, buf, std::min(sizeof buf, most - received.size()))) > 0;) {
      received.append(buf, size_t(n));
    }
  };
  if (c.end == CallerEnd::kHangsUpAfter20000Bytes) {
    while (received.size() < 20000 && show->Running()) {
      read_some(20000);
      std::this_thread::sleep_for(1ms);
    }
    if (socket) socket->HangUp();
    if (terminal) {
      close(terminal->master);
      terminal->master = -1;
    }
  } else {
    ASSERT_TRUE(Eventually([&] { return ListDir(site.sem()).size() == 2; })) << "no spool";
  }
  // Another node's logon posts at once, the show still running; it runs in
  // a door directory of its own (with the same ZK.CFG), so that each keeps
  // its own standard error.
  TempDir other;
  for (const char* name : {"ZK.CFG", "ZARNIKT.ANS", "ZARNIKT.ASC"}) {
    std::filesystem::copy_file(site / name, other / name);
  }
  Launch logon;
  logon.dir = other.path();
  logon.args = {site.WriteDoorSys("DOOR.SYS", "Late Caller", 3)};
  DoorRun post(logon);
  ASSERT_TRUE(post.Wait(5s)) << post.Describe();
  EXPECT_EQ(post.ExitCode(), 0) << post.Describe();
  EXPECT_TRUE(show->Running() || c.end == CallerEnd::kHangsUpAfter20000Bytes);
  ASSERT_TRUE(show->Wait(30s)) << show->Describe();
  EXPECT_EQ(show->ExitCode(), 0) << show->Describe();
  EXPECT_NE(show->Stderr().find("the alerts not shown stay in"), std::string::npos)
      << show->Describe();

  const std::string later = AlertFor("Late Caller", kLogonMessage, "3");
  const std::string file = ReadFile(site.NodeFile(2));
  ASSERT_TRUE(file.ends_with(later)) << "the alert posted meanwhile is not last";
  const size_t kept_from = run.KeptFrom(file.substr(0, file.size() - later.size()));
  ASSERT_NE(kept_from, std::string::npos) << "the kept alerts are not the last ones, whole and in order";
  const size_t shown = run.WholeAtStart(received);
  if (c.end == CallerEnd::kStopsReading) {
    // The caller is still there: what the line holds reaches the caller
    // once it reads again, and all the rest is kept.
    ASSERT_GT(kept_from, 0u);
    EXPECT_LT(kept_from, run.alerts.size());
    if (socket) {
      EXPECT_LE(run.Offset(kept_from), 16u * 1024 + run.alerts[0].size());
    }
    for (int i = 0; i < 50; ++i, std::this_thread::sleep_for(2ms)) read_some();
    // Exactly the alerts taken, and at most the start of the next one, which
    // a pseudo-terminal took before the line stalled: it is kept whole.
    EXPECT_EQ(run.WholeAtStart(received), kept_from) << received.size() << " bytes read";
    if (socket) {
      EXPECT_EQ(received.size(), run.Offset(kept_from));
    }
  } else if (socket) {
    // The socket tells what the caller has not read: nothing is lost, and
    // what may come again is bounded by what the line may hold.
    EXPECT_LE(kept_from, shown) << "alerts were lost";
    EXPECT_LE(run.Offset(shown) - run.Offset(kept_from), 16u * 1024) << "came twice";
  } else {
    // A pseudo-terminal tells nothing: what it took counts as shown.
    EXPECT_GE(kept_from, shown) << "alerts came twice";
    EXPECT_LT(kept_from, run.alerts.size());
  }
  EXPECT_EQ(ListDir(site.sem()), (std::vector<std::string>{"NODE1.RA", "NODE2.RA"}))
      << "a spool was left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, AlertsShowLineFaults,
    ::testing::Values(LineFault{"SocketHangsUp", LineKind::kSocketHandle, CallerEnd::kHangsUpAfter20000Bytes},
                      LineFault{"SocketStalls", LineKind::kSocketHandle, CallerEnd::kStopsReading},
                      LineFault{"TerminalHangsUp", LineKind::kStdioTerminal,
                                CallerEnd::kHangsUpAfter20000Bytes},
                      LineFault{"TerminalStalls", LineKind::kStdioTerminal, CallerEnd::kStopsReading}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zk::testing
