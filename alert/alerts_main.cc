// zk-alerts: a node's pending alerts for BBSes that do not show NODE<n>.RA
// themselves. `take` hands them to a program (a BBS's plug-in), `show` runs
// as a door at a menu and sends them to the caller.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alert/dropfile.h"
#include "alert/posting.h"
#include "alert/program.h"
#include "alert/stores.h"
#include "doorkit/door.h"
#include "machine/files.h"
#include "machine/help_and_version.h"
#include "machine/process_ancestry.h"
#include "machine/report.h"
#include "machine/signals.h"
#include "machine/standard_io.h"
#include "serial/system_drivers.h"

namespace zk {
namespace {

constexpr std::string_view kProgram = "zk-alerts";

// One report line, where the door's own reports go (ZK_LOG, standard error).
void Complain(std::string_view message) {
  Reporter reports(kProgram, ReportSettingsFromEnvironment());
  reports.Report(message);
}
// The usage, with the commands BBSes add (alert/stores.h) after show.
std::string UsageText() {
  std::string usage =
      "usage: zk-alerts take NODE [DIR]\n"
      "       zk-alerts show DROPFILE\n";
  for (const AlertsCommand& command : AlertsCommands()) {
    usage += "       zk-alerts " + std::string(command.name);
    if (!command.arguments.empty()) usage += " " + std::string(command.arguments);
    usage += "\n";
  }
  usage +=
      "       zk-alerts --help | --version\n"
      "  take   writes NODE's pending alerts to standard output and empties NODE<n>.RA\n"
      "         in DIR (default: the semaphore directory of ./ZK.CFG)\n"
      "  show   run as a door: sends the caller's node's pending alerts to the caller\n";
  for (const AlertsCommand& command : AlertsCommands()) usage += command.help;
  return usage;
}

int Usage(std::string_view problem) {
  if (!problem.empty()) Complain(problem);
  std::fputs(UsageText().c_str(), stderr);
  return 2;
}

// The semaphore directory of ZK.CFG in the current directory; reported and
// nullopt when there is none.
std::optional<std::string> ConfiguredSemaphoreDir() {
  std::optional<SiteConfig> config = ReadSiteConfig();
  if (!config) {
    Complain(ShownPath(ResolveDosPath("ZK.CFG")) +
                                " is missing or incomplete; run ZK120LI there to configure it");
    return std::nullopt;
  }
  return config->semaphore_dir;
}

// How many bytes of whole alerts go to standard output in one write: a pipe
// takes that much in one piece, so no reader ever sees part of an alert that
// fits in it, whatever stops the take.
#ifdef PIPE_BUF
constexpr size_t kPipeBatch = PIPE_BUF;
#else
constexpr size_t kPipeBatch = 4096;
#endif

// Standard output as take writes to it: a signal ends the take between two
// writes, a reader gone fails the write, and at the end the take waits for
// the reader to read what the pipe holds.
class StandardOutputAlerts : public AlertSink {
 public:
  explicit StandardOutputAlerts(int timeout_ms) : timeout_ms_(timeout_ms) {}
  size_t Write(std::string_view alerts) override {
    return WriteStandardOutputUnlessStopped(alerts, error_);
  }
  std::optional<uint64_t> Unread() override { return UnreadBytes(1); }
  void WaitUntilRead() override { zk::WaitUntilRead(1, 0, timeout_ms_, StopRequested); }
  bool ReaderGone() override { return zk::ReaderGone(1); }
  bool Stopping() override { return StopRequested(); }
  const std::string& error() const { return error_; }

 private:
  int timeout_ms_;
  std::string error_;
};

int Take(std::string_view node_text, std::optional<std::string> dir) {
  std::optional<int16_t> node = ParseNode(node_text);
  if (!node) return Usage("the node must be a number from 1 to 32767, not '" +
                          std::string(node_text) + "'");
  if (!dir) dir = ConfiguredSemaphoreDir();
  if (!dir) return 1;
  // A directory that is not there is a mistake to name, not a node without alerts.
  if (std::string problem = DirectoryProblem(*dir); !problem.empty()) {
    Complain("the directory " + ShownPath(ResolveDosPath(*dir)) + " " + problem +
             "; no alerts were taken");
    return 1;
  }
  const std::string node_file = NodeFileName(*dir, *node);
  const std::string shown = ShownPath(ResolveDosPath(node_file));
  InstallStopHandlers();
  // What sits unread in the pipe when a kill ends the take comes again at
  // the next take: a page at most.
  HoldLittleUnread(1);
  StandardOutputAlerts out(LineSettingsFromEnvironment().send_timeout_ms);
  TakeOutcome outcome = TakeAlerts(node_file, out, kPipeBatch);
  if (!out.error().empty()) {
    Complain("cannot write to standard output: " + out.error() +
             "; the alerts not written out stay in " + shown);
    return 1;
  }
  if (outcome.cut_short) {
    Complain(std::string(StopRequested() ? "stopped by a signal"
                                         : "the reader of standard output went away") +
             "; the alerts not written out and read stay in " + shown);
    return 1;
  }
  return 0;
}

// A node that names one of the nodes of ZK.CFG, as a number 1 to the node
// count; the node file of the drop file's caller. Problems go to `reports`
// when there is one, and give nullopt.
std::optional<std::string> ShowNodeFile(const DropFile& drop, Reporter* reports) {
  auto refuse = [reports](const std::string& problem) {
    if (reports) reports->Report(problem + "; no alerts were taken");
    return std::nullopt;
  };
  std::string problem;
  std::optional<SiteConfig> config = ReadSiteConfig(&problem);
  if (!config) return refuse(problem + ": run ZK120LI there to configure it");
  const std::string& text = drop.info.NodeText;
  const std::string shown_drop = ShownPath(ResolveDosPath(drop.DropFilePath));
  if (text.find_first_of("0123456789") == std::string::npos) {
    return refuse(shown_drop + " gives no node number (DOOR.SYS, DOOR32.SYS, DORINFOn.DEF "
                              "for n from 2 and PCBOARD.SYS name the node)");
  }
  const int64_t node = RoundedValue(text, -1000000000000LL, 1000000000000LL);
  if (node < 1 || node > config->node_count) {
    return refuse(shown_drop + " gives node " + text + ", not one of the nodes 1 to " +
                  std::to_string(config->node_count) + " of " + ShownPath(ResolveDosPath("ZK.CFG")));
  }
  return NodeFileName(config->semaphore_dir, int16_t(node));
}

// What the caller's line may hold unread before show waits for the caller
// to take some: what a lost line can take with it is bounded by this.
constexpr uint64_t kLineBacklog = 16 * 1024;

// The caller's line (or, in a local session, the local screen) as show
// writes to it: one alert a send, and an alert counts as shown only when all
// of it went out; where the system tells what the caller has not read yet
// (a socket, a serial device), an alert counts only once the line has
// handed it on, and at the end show waits until it has handed on all.
class CallerAlerts : public AlertSink {
 public:
  CallerAlerts(Door& door, SerialPort& port, int timeout_ms)
      : door_(door), port_(port), timeout_ms_(timeout_ms) {}
  size_t Write(std::string_view alerts) override {
    // A caller who takes nothing for the send time-out is gone.
    if (port_.OutputFd() >= 0 &&
        !zk::WaitUntilRead(port_.OutputFd(), kLineBacklog, timeout_ms_, HangupSignalled)) {
      return 0;
    }
    const bool sent = door_.DoorSend(alerts);
    return sent || door_.local_mode() ? alerts.size() : 0;
  }
  std::optional<uint64_t> Unread() override {
    return port_.OutputFd() < 0 ? 0 : UnreadBytes(port_.OutputFd());
  }
  void WaitUntilRead() override {
    if (port_.OutputFd() >= 0) zk::WaitUntilRead(port_.OutputFd(), 0, timeout_ms_, HangupSignalled);
  }
  // A caller who hung up; one who only stopped reading gets what the line
  // holds when reading again.
  bool ReaderGone() override {
    return HangupSignalled() || (port_.OutputFd() >= 0 && zk::ReaderGone(port_.OutputFd()));
  }

 private:
  Door& door_;
  SerialPort& port_;
  int timeout_ms_;
};

// The session of `show`: opened as the door opens it, but the caller's
// screen is left as it is; the alerts are sent, then the session goes back
// to the BBS, or takes the carrier-loss end when the line went.
int ShowSession(const DropFile& drop, Machine& machine, SerialPort& port, Reporter& reports) {
  std::optional<std::string> node_file = ShowNodeFile(drop, &reports);
  if (!node_file) return 1;
  const std::string shown = ShownPath(ResolveDosPath(*node_file));
  CallerInfo info = drop.info;
  ProperCase(info.CallerName);
  DoorTables tables = MakeDoorTables(info, machine.DetectMultitasker());
  Door door(machine, port);
  try {
    int port_mode = 0, port_irq = 0;
    door.DoorStart(tables, port_mode, 2, port_irq, false);
    if (door.local_mode() && !machine.platform().HasTerminal()) {
      reports.Report("no caller's line and no local screen to show the alerts on; they stay in " +
                     shown);
      door.ReturnBBS();
    }
    CallerAlerts caller(door, port, LineSettingsFromEnvironment().send_timeout_ms);
    // What the logon saw in the file and is certainly older than the call
    // is dropped: the caller would be told of calls long over, maybe their own.
    const std::optional<Ancestry> ancestry = ThisProcessAncestry();
    TakeOutcome outcome = TakeAlerts(*node_file, caller, 1, ancestry ? &*ancestry : nullptr);
    if (outcome.alerts_dropped > 0) {
      const uint64_t n = outcome.alerts_dropped;
      reports.Report(std::to_string(n) + (n == 1 ? " alert" : " alerts") + " in " + shown +
                     " from before this call began " + (n == 1 ? "was" : "were") +
                     " dropped, not shown");
    }
    if (outcome.cut_short) {
      reports.Report("the caller's line was lost while the alerts were shown; the alerts not "
                     "shown stay in " + shown);
      door.DoorCarrierLost();
    }
    door.DoorUpdateStatus(0);
    door.ReturnBBS();
  } catch (const SessionEnded& end) {
    return end.exit_code;
  } catch (...) {
    door.Close();
    throw;
  }
}

int Show(std::string_view command_tail) {
  auto session = [](const DropFile& drop, Machine& machine, SerialPort& port, Reporter& reports) {
    return ShowSession(drop, machine, port, reports);
  };
  DropFile drop;
  try {
    drop = ReadDropFile(command_tail);
  } catch (const IoError&) {
    // A drop file too short for its kind: reported the way the door reports it.
    return RunWithDropFile(command_tail, kProgram, session);
  }
  if (drop.BbsType == 0) return Usage("name the drop file");
  // Nothing to show for a node of ZK.CFG: back to the BBS at once, the
  // caller's line untouched. Anything else (an unknown drop file, a node
  // that is none, no ZK.CFG) is reported by the session, where reports
  // never reach the caller's line.
  if (drop.BbsType > 0) {
    if (std::optional<std::string> node_file = ShowNodeFile(drop, nullptr)) {
      if (!HoldsBytes(*node_file)) return 0;
    }
  }
  return RunWithDropFile(command_tail, kProgram, session);
}

}  // namespace
}  // namespace zk

int main(int argc, char** argv) {
  if (std::optional<int> answered = zk::AnswerHelpOrVersion(
          zk::kProgram, zk::UsageText(), std::vector<std::string>(argv + 1, argv + argc)))
    return *answered;
  // A descriptor the caller left closed would otherwise go to the node file:
  // output meant for standard output or error would land in it.
  bool stdout_closed = false;
  if (!zk::OpenClosedStandardStreams(stdout_closed)) return 1;
  if (argc < 2) return zk::Usage("");
  if (stdout_closed && std::string_view(argv[1]) == "take") {
    zk::Complain("standard output is closed; the alerts stay in place");
    return 1;
  }
  std::string_view command = argv[1];
  try {
    if (command == "take" && (argc == 3 || argc == 4)) {
      return zk::Take(argv[2], argc == 4 ? std::optional<std::string>(argv[3]) : std::nullopt);
    }
    for (const zk::AlertsCommand& added : zk::AlertsCommands()) {
      if (command != added.name) continue;
      if (std::optional<int> done =
              added.run(zk::kProgram, std::vector<std::string>(argv + 2, argv + argc),
                        ZK_LOGOFF_MESSAGE, ZK_LOGON_MESSAGE)) {
        return *done;
      }
    }
    if (command == "show" && argc >= 3) {
      // A BBS passes the drop-file path as one argument; a shell may split it.
      std::string tail;
      for (int i = 2; i < argc; ++i) {
        if (i > 2) tail += ' ';
        tail += argv[i];
      }
      return zk::Show(tail);
    }
  } catch (const std::exception& e) {
    zk::Complain(e.what());
    return 1;
  }
  return zk::Usage("unknown command or wrong number of arguments");
}
