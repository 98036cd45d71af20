// The built logon program on a caller's line that misbehaves or is missing:
// a raw telnet socket flooded with telnet commands, a serial device that
// cannot be opened, and a connection on plain pipes. Whatever the line does,
// the run ends as a sysop expects: the alerts posted, a hang-up honoured at
// once, a device that failed named on standard error, and the template
// message's pause kept only where someone can read the message.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "serial/line_test_support.h"
#include "tests/reliability_support.h"

namespace zk::testing {
namespace {

using namespace std::string_literals;

// What a storm sends: an opening, then one command over and over. An open
// subnegotiation never ends, so nothing after it is data.
struct Storm {
  const char* name;
  std::string opening, command;
};
const Storm kStorms[] = {
    {"IacNop", "", "\xff\xf1"s},
    {"OpenSubnegotiation", "\xff\xfa\x18"s, "xxxxxxxx"},
};

void PrintTo(const Storm& storm, std::ostream* os) {
  *os << storm.name;
}

// A DOOR32.SYS for a telnet caller on node 2 whose socket is descriptor 3.
std::string WriteDoor32(const Site& site) {
  WriteFile(
      site / "DOOR32.SYS",
      "2\n3\n38400\nSynchronet BBS for Linux  Version 3.21a\n12\nJane Doe\nJade\n50\n60\n1\n2\n");
  return site / "DOOR32.SYS";
}

class TelnetStorm : public ::testing::TestWithParam<Storm> {
 protected:
  void StartStorm() {
    ASSERT_GE(line.door, 0);
    storm = std::make_unique<CommandStorm>(line.peer, GetParam().opening, GetParam().command, "");
    std::this_thread::sleep_for(100ms);  // the line is full when the door starts
  }
  Site site;
  TcpPair line;
  std::unique_ptr<CommandStorm> storm;
};

TEST_P(TelnetStorm, TheLogonPostsItsAlertsAndEndsWhileTheStormGoesOn) {
  StartStorm();
  Launch launch;
  launch.dir = site.path();
  launch.args = {WriteDoor32(site)};
  launch.fd3 = line.door;
  DoorRun run(launch);
  // The storm lasts ten seconds; a run that waits for its end has hung.
  ASSERT_TRUE(run.Wait(6s)) << run.Describe();
  EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
  for (int node : {1, 3}) {
    EXPECT_NE(ReadFile(site.NodeFile(node)).find(kLogonMessage + "2\r\n"), std::string::npos)
        << "NODE" << node << ".RA: " << ReadFile(site.NodeFile(node));
  }
  EXPECT_EQ(run.Stderr(), "");
}

// The sysop chats with the caller, so the caller's bytes are read, when the
// BBS hangs up: the run takes the carrier-loss end within two seconds.
TEST_P(TelnetStorm, AHangUpInTheChatEndsTheRunWithinTwoSeconds) {
  std::filesystem::remove(site / "ZK.CFG");
  StartStorm();
  ConsolePty console;
  Launch launch;
  launch.dir = site.path();
  launch.console = console.slave_path();
  launch.args = {site.WriteDorinfo("JOHN", "DOE")};
  launch.env = {"ZK_FOSSIL=fd:3", "ZK_TELNET=1"};
  launch.fd3 = line.door;
  DoorRun run(launch);
  auto showed = [&](const std::string& text) {
    return Eventually([&] { return console.Showed(text) || !run.Running(); }, 5s) && run.Running();
  };
  ASSERT_TRUE(showed(kFirstPrompt)) << run.Describe() << "\n" << console.StatusRows();
  console.Type(
      "\x1b"
      "c");  // Alt+C
  ASSERT_TRUE(showed("Sysop Chat Mode Entered...")) << run.Describe();

  const auto hung_up_at = Clock::now();
  run.Signal(SIGHUP);
  ASSERT_TRUE(run.Wait(5s)) << run.Describe();
  EXPECT_LT(Clock::now() - hung_up_at, 2s) << "the hang-up waited behind the storm";
  EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
  EXPECT_TRUE(console.StatusRowShowed(kNoCarrier)) << console.StatusRows();
}

INSTANTIATE_TEST_SUITE_P(Storms, TelnetStorm, ::testing::ValuesIn(kStorms),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A serial device that cannot be opened ----

// Gives the site to the user nobody, for a run without root's privileges.
void GiveSiteToNobody(const Site& site) {
  ASSERT_EQ(chown(site.path().c_str(), kNobody, kNobody), 0) << site.path();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(site.path())) {
    ASSERT_EQ(chown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
  }
}

struct MissingDevice {
  const char* name;
  std::string device;  // ZK_COM1 (the DOOR.SYS names COM1)
  std::string reason;
};
void PrintTo(const MissingDevice& c, std::ostream* os) {
  *os << c.name;
}

class DeviceThatWillNotOpen : public ::testing::TestWithParam<MissingDevice> {};

// The run says on standard error which device failed and why, in one line,
// and goes on as a session without a port: every other node gets its alert.
TEST_P(DeviceThatWillNotOpen, IsReportedAndTheAlertsStillGoOut) {
  const MissingDevice& c = GetParam();
  Site site;
  std::string device = c.device;
  const bool forbidden = c.reason == "Permission denied";
  if (forbidden) {
    device = site / "ttyLOCKED";  // a device the door's user may not open
    WriteFile(device, "");
    chmod(device.c_str(), 0);
    if (geteuid() == 0) GiveSiteToNobody(site);
  }
  Launch launch;
  launch.dir = site.path();
  launch.args = {site.WriteDoorSys("DOOR.SYS", "JOHN DOE", 2, 1)};
  launch.env = {"ZK_COM1=" + device};
  launch.unprivileged = forbidden;
  DoorRun run(launch);
  ASSERT_TRUE(run.Wait(10s)) << run.Describe();
  EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
  EXPECT_EQ(run.Stderr(), "ZK120LI: cannot open serial device " + device + " (COM1): " + c.reason +
                              "; the session went on without the port\n");
  for (int node : {1, 3}) {
    EXPECT_EQ(ReadFile(site.NodeFile(node)), AlertFor("John Doe", kLogonMessage, "2")) << node;
  }
}

const MissingDevice kMissingDevices[] = {
    {"Missing", "/dev/zk-no-such-device", "No such file or directory"},
    {"NotATerminal", "/dev/null", "not a serial device"},
    {"NoPermission", "", "Permission denied"},
};
INSTANTIATE_TEST_SUITE_P(Devices, DeviceThatWillNotOpen, ::testing::ValuesIn(kMissingDevices),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- ZK_FOSSIL=stdio on pipes ----

// A BBS that hands the caller over on pipes: the pipes are the line (the
// caller sees the session's clear screen), the serial devices are left
// alone, and the end of the input is the lost carrier.
TEST(StdioOnPipes, AreTheCallersLine) {
  for (bool input_open : {true, false}) {
    SCOPED_TRACE(input_open ? "input open" : "input at its end");
    Site site;
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    if (!input_open) {
      close(in[1]);
      in[1] = -1;
    }
    Launch launch;
    launch.dir = site.path();
    launch.args = {site.WriteDoorSys("DOOR.SYS", "JOHN DOE", 2, 1)};
    // Were the door to try COM1, it would find this and say so.
    launch.env = {"ZK_FOSSIL=stdio", "ZK_COM1=/dev/zk-no-such-device"};
    launch.stdin_fd = in[0];
    launch.stdout_fd = out[1];
    DoorRun run(launch);
    close(in[0]);
    close(out[1]);
    std::string seen;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, size_t(n));
    ASSERT_TRUE(run.Wait(10s)) << run.Describe();
    EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(run.Stderr(), "");
    if (input_open) {
      EXPECT_NE(seen.find("\x1b[2J"), std::string::npos) << "the caller saw: " << seen;
      for (int node : {1, 3}) {
        EXPECT_EQ(ReadFile(site.NodeFile(node)), AlertFor("John Doe", kLogonMessage, "2")) << node;
      }
    } else {
      // The carrier was lost before anything was posted.
      EXPECT_EQ(ListDir(site.sem()), std::vector<std::string>{});
    }
    close(out[0]);
    if (in[1] >= 0) close(in[1]);
  }
}

// ---- The template message's pause ----

const std::string kTemplateMessage = "ZARNIKT.ANS/ASC IS MISSING. CONTACT PROGRAMMER!";

// The 10-second pause after the template message is there for someone to
// read the message. With no terminal for the sysop's console and no caller's
// line there is nobody: the run reports the template and ends at once, well
// before the pause would be over.
TEST(TemplatePause, ARunNobodyWatchesEndsAtOnce) {
  struct Case {
    const char* name;
    std::function<std::string(const Site&)> drop_file;  // "" for none
    std::vector<std::string> env;
    std::string also_reported;
  } cases[] = {
      {"local DOOR32.SYS, as the ENiGMA\xC2\xBD plug-in writes it",
       [](const Site& site) {
         WriteFile(site / "DOOR32.SYS",
                   "0\r\n-1\r\n0\r\nENiGMA BBS\r\n1\r\nJade Willows\r\njade\r\n30\r\n60\r\n1\r\n"
                   "2\r\n");
         return site / "DOOR32.SYS";
       },
       {},
       ""},
      {"no drop file", [](const Site&) { return std::string(); }, {}, ""},
      {"a serial line that would not open",
       [](const Site& site) { return site.WriteDoorSys("DOOR.SYS", "JOHN DOE", 2, 1); },
       {"ZK_COM1=/dev/zk-no-such-device"},
       "ZK120LI: cannot open serial device /dev/zk-no-such-device (COM1): No such file or "
       "directory; the session went on without the port\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    std::filesystem::remove(site / "ZARNIKT.ASC");
    Launch launch;
    launch.dir = site.path();
    if (std::string drop = c.drop_file(site); !drop.empty()) launch.args = {drop};
    launch.env = c.env;
    const auto started = Clock::now();
    DoorRun run(launch);
    ASSERT_TRUE(run.Wait(20s)) << run.Describe();
    EXPECT_LT(Clock::now() - started, 5s) << "the run sat out the pause for nobody";
    EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(run.Stderr(), "ZK120LI: " + (site / "ZARNIKT.ASC") +
                                " does not exist; no node was alerted: put a ZARNIKT.ANS of six "
                                "lines and a ZARNIKT.ASC that is not empty in " +
                                site.path() + "\n" + c.also_reported);
    EXPECT_EQ(ListDir(site.sem()), std::vector<std::string>{});
  }
}

// With the sysop's screen or a caller's line there, the message is shown and
// the pause kept: the run is still in it once the message is out, and ends
// at the sysop's key or the BBS's hang-up.
TEST(TemplatePause, ARunSomeoneWatchesKeepsThePause) {
  enum class Who { kSysop, kCallerOnSerial, kCallerOnSocket };
  for (Who who : {Who::kSysop, Who::kCallerOnSerial, Who::kCallerOnSocket}) {
    SCOPED_TRACE(who == Who::kSysop            ? "the sysop's screen, a local session"
                 : who == Who::kCallerOnSerial ? "a caller on a serial line, no local screen"
                                               : "a caller on a socket, no local screen");
    Site site;
    std::filesystem::remove(site / "ZARNIKT.ASC");
    ConsolePty console;
    CallerPty serial;
    CallerSocket socket;
    std::string caller_saw;
    Launch launch;
    launch.dir = site.path();
    switch (who) {
      case Who::kSysop:
        launch.console = console.slave_path();
        break;
      case Who::kCallerOnSerial:
        launch.args = {site.WriteDoorSys("DOOR.SYS", "JOHN DOE", 2, 1)};
        launch.env = {"ZK_COM1=" + serial.slave_path};
        break;
      case Who::kCallerOnSocket:
        launch.args = {site.WriteDorinfo("JOHN", "DOE")};
        launch.env = {"ZK_FOSSIL=fd:3"};
        launch.fd3 = socket.door();
        break;
    }
    DoorRun run(launch);
    auto message_shown = [&] {
      if (who == Who::kSysop) return console.Showed(kTemplateMessage);
      if (who == Who::kCallerOnSocket) {
        caller_saw += socket.Read();
      } else {
        char buffer[4096];
        for (ssize_t n; (n = read(serial.master, buffer, sizeof buffer)) > 0;)
          caller_saw.append(buffer, size_t(n));
      }
      return caller_saw.find(kTemplateMessage) != std::string::npos;
    };
    ASSERT_TRUE(Eventually([&] { return message_shown() || !run.Running(); }) && message_shown())
        << run.Describe() << "\ncaller saw: " << caller_saw;
    EXPECT_TRUE(run.Running()) << "the pause was not kept; " << run.Describe();
    if (who == Who::kSysop) {
      console.Type(" ");
    } else {
      run.Signal(SIGHUP);
    }
    ASSERT_TRUE(run.Wait(5s)) << run.Describe();
    EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(ListDir(site.sem()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace zk::testing
