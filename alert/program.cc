#include "alert/program.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "alert/config_program.h"
#include "alert/posting.h"
#include "alert/stores.h"
#include "doorkit/door.h"
#include "machine/files.h"
#include "machine/process_ancestry.h"
#include "machine/report.h"

namespace zk {
namespace {

constexpr int kTemplateErrorTicks = 182;  // the 10-second pause after a template message

// The title row: one blank, the kit's name in 45 columns, 34 blanks.
std::string BaseTitle() {
  std::string title = "Zarnik Door Kit 1.20 for Linux";
  title.resize(45, ' ');
  return " " + title + std::string(34, ' ');
}

// By whole-text comparison in character-code order, as the kit reads it.
std::string_view EmulationTag(const std::string& emulation) {
  if (emulation == "0") return "(ASCII)";
  if (emulation == "1") return " (ANSI)";
  if (emulation >= "2") return "  (AVT)";
  return "";
}

std::string_view MultitaskerTag(int16_t kind) {
  switch (kind) {
    case kWindows:
      return " (WIN)";
    case kDesqview:
      return "  (DV)";
    case kDoubleDos:
      return "(DDOS)";
    case kPcMos:
      return " (PCM)";
    case kOs2:
      return "(OS/2)";
    default:
      return " (DOS)";
  }
}

void Overwrite(std::string& text, int column, std::string_view with) {
  text.replace(size_t(column - 1), with.size(), with);
}

// What the sysop does about a configuration that alerts nobody.
std::string ConfigureAdvice(std::string_view program) {
  return "run " + std::string(program) + " --config in a terminal in " + CurrentDirectory() +
         " to write it";
}

// Whether the store the settings choose wants the caller's screen cleared;
// settings that cannot be used are reported when the alerts are posted.
bool ClearsCallersScreen() {
  try {
    const StoreKind* kind = ChosenStore();
    return !kind || kind->clears_callers_screen;
  } catch (const IoError&) {
    return true;
  }
}

// A failed NODE file, with what to do when the semaphore directory itself is
// the trouble (missing, or not the BBS user's to write).
IoError WithSemaphoreAdvice(const IoError& e, const SiteConfig& config, std::string_view program) {
  try {
    // A BBS's own store has advised on its own directories already.
    if (ChosenStore()) return e;
  } catch (const IoError&) {
    return e;  // the settings themselves are what e names
  }
  // A name holding a NUL is refused as such; there is no directory to advise on.
  if (config.semaphore_dir.find('\0') != std::string::npos) return e;
  std::string problem = DirectoryProblem(config.semaphore_dir);
  if (problem.empty()) return e;
  return IoError(e.action(), e.file(),
                 e.reason() + "; the semaphore directory " + config.semaphore_dir +
                     " that ZK.CFG names " + problem + ": make it one the BBS's user may " +
                     "write in, or " + ConfigureAdvice(program) + " again");
}

// At a logon where the alerts wait in NODE files, what the caller's own node
// file holds now is noted, so that zk-alerts show later in the call can tell
// what was left there from before the call began. Without a note nothing is
// dropped, so a note that cannot be made costs the caller nothing but old
// alerts.
void NoteLogonOfNode(const SiteConfig& config, const CallerInfo& info, Reporter& reports) {
  if (ChosenStore()) return;  // the alerts wait in the BBS's own store
  const int16_t node = RoundTo16(info.NodeText);
  if (node < 1 || node > config.node_count) return;
  std::optional<Ancestry> ancestry = ThisProcessAncestry();
  if (!ancestry) return;
  try {
    NoteLogon(NodeFileName(config.semaphore_dir, node), *ancestry);
  } catch (const IoError& e) {
    reports.Report("cannot note what " + e.file() + " holds at the logon: " + e.reason() +
                   "; zk-alerts show will show all its alerts, those from before this call too");
  }
}

// Reads the template and posts the alert to every other node; false after
// the template message, with nothing posted.
bool PostAlert(Door& door, const SiteConfig& config, const CallerInfo& info,
               const AlertBuild& build, Reporter& reports) {
  AlertTemplate alert_template = ReadAlertTemplate();
  if (alert_template.status != TemplateCheck::kOk) {
    // Said first: the pause may be the last thing this run lives through.
    reports.Report(alert_template.problem + "; no node was alerted: put a ZARNIKT.ANS of six " +
                   "lines and a ZARNIKT.ASC that is not empty in " + CurrentDirectory());
    door.DoorPrintLine(alert_template.status == TemplateCheck::kMissing
                           ? "ZARNIKT.ANS/ASC IS MISSING. CONTACT PROGRAMMER!"
                           : "ZARNIKT.ANS/ASC IS INVALID OR CORRUPTED. CONTACT PROGRAMMER!");
    return false;
  }
  if (config.node_count < 1) {
    reports.Report(ShownPath(ResolveDosPath("ZK.CFG")) + ": line 2, \"" + config.node_count_text +
                   "\", is not a number of nodes from 1 to 32767, so no node was alerted; " +
                   ConfigureAdvice(build.program_name) + " again");
  }
  const AlertParts alert{alert_template.lines, info.CallerName, std::string(build.alert_message),
                         info.NodeText};
  if (!build.posts_after_hang_up) NoteLogonOfNode(config, info, reports);
  try {
    const AlertCall call{info.CallerName, build.posts_after_hang_up};
    PostAlerts(config, RoundTo16(info.NodeText), alert, &call);
  } catch (const IoError& e) {
    throw WithSemaphoreAdvice(e, config, build.program_name);
  }
  return true;
}

// The alert job once the configuration is read; ends through ReturnBBS.
[[noreturn]] void PostTheAlert(Door& door, const SiteConfig& config, const CallerInfo& info,
                               const AlertBuild& build, Reporter& reports, bool clear_screen) {
  if (clear_screen) door.DoorClearScreen();
  if (!PostAlert(door, config, info, build, reports)) door.Pause(kTemplateErrorTicks);
  door.ReturnBBS();
}

// A line that would not open is reported once the local screen is gone, so
// that the sysop can read it; the session went on without the port.
class PortFailureReport {
 public:
  PortFailureReport(const SerialPort& port, Reporter& reports) : port_(port), reports_(reports) {}
  ~PortFailureReport() {
    if (!port_.open_failure().empty()) {
      reports_.Report(port_.open_failure() + "; the session went on without the port");
    }
  }

 private:
  const SerialPort& port_;
  Reporter& reports_;
};

// The real machine and line around RunSession. The port and the console are
// gone (the line handed back, the terminal restored) before a failure leaves.
int RunOnThisSystem(const DropFile& drop, const LineSettings& line,
                    const ConsoleSettings& console_settings, Reporter& reports,
                    const SessionBody& body) {
  SerialPort port(SystemDrivers(line));
  port.set_fossil_present(ConnectionPresent(line));
  PortFailureReport port_report(port, reports);
  std::unique_ptr<Console> console = OpenConsole(console_settings);
  if (!console->console_error().empty()) {
    reports.Report("no local screen (" + console->console_error() + "); running without one");
  }
  if (console->HasTerminal()) reports.Hold();
  Machine machine(*console);
  return body(drop, machine, port, reports);
}

bool OnStandardIo(int fd) {
  return fd >= 0 && fd <= 2;
}

// Standard error is the caller's line when it is the same terminal or socket
// as the line (a BBS that hands its pseudo-terminal over on all three).
bool StderrIsLine(const LineSettings& line, bool stdio_is_line) {
  for (int fd : {line.connection_in, line.connection_out}) {
    if (SameFile(STDERR_FILENO, fd)) return true;
  }
  return stdio_is_line &&
         (SameFile(STDERR_FILENO, STDIN_FILENO) || SameFile(STDERR_FILENO, STDOUT_FILENO));
}

// What the sysop does about a drop file that is missing or of no known kind.
std::string DropFileAdvice(std::string_view program) {
  const bool door = program.starts_with("ZK120");
  return "the BBS writes the drop file as it starts the door, of the kind the door's entry in "
         "the BBS names (Synchronet: its drop-file type, %f the path; ENiGMA\xC2\xBD: "
         "dropFileType, {dropFilePath}; WWIV: %R, %E or %C; Mystic: the command, DG for DOOR.SYS or D3 for door32.sys, %P "
         "the directory), and its full path must be " +
         std::string(door ? "the first argument: " : "the argument after show: ") +
         std::string(program) + (door ? "" : " show") + " /bbs/node1/DOOR.SYS";
}

std::string HelpText(const AlertBuild& build) {
  // PROGRAM and MESSAGE stand for the build's own name and alert message.
  std::string text = R"(Usage: PROGRAM [DROP-FILE]
       PROGRAM --config | --help | --version

Appends a six-line alert to NODE<n>.RA in the semaphore directory for every
node but the caller's own: "NAMEMESSAGEN"
(with ZK_SYNCHRONET or ZK_WWIV set: to that BBS's own node messages instead).
The BBS runs it with the path of the drop file it wrote for the caller.

  DROP-FILE  DORINFO<n>.DEF, DOOR.SYS, INFO.BBS, CALLINFO.BBS, SFDOORS.DAT,
             CHAIN.TXT, PCBOARD.SYS or DOOR32.SYS
  (none)     local mode, in a terminal. Without ZK.CFG in the current
             directory: asks for the semaphore directory and the number of
             nodes and writes ZK.CFG. Once ZK.CFG exists: posts a test alert,
             "UnknownMESSAGE0", to every node.
  --config   asks the two questions and writes ZK.CFG even though one exists
  --help     shows this text
  --version  shows the version

Files in the current directory: ZK.CFG, ZARNIKT.ANS, ZARNIKT.ASC.
Settings: ZK_COM1..ZK_COM4, ZK_FOSSIL, ZK_TELNET, ZK_SEND_TIMEOUT, ZK_CONSOLE,
ZK_MONO, ZK_ESC_DELAY_MS, ZK_LOG, ZK_SYNCHRONET, ZK_SYNCHRONET_CTRL,
ZK_SYNCHRONET_DATA, ZK_WWIV (environment variables).
Problems are reported on standard error as "PROGRAM: what is wrong"; when
standard error is the caller's line, only in the ZK_LOG file (syslog
without it).
Exit codes: 0 every end of the door, 1 an input/output failure, 2 a usage error.
See man PROGRAM.
)";
  for (auto [word, by] : {std::pair{std::string_view("PROGRAM"), build.program_name},
                          std::pair{std::string_view("MESSAGE"), build.alert_message}}) {
    for (size_t at; (at = text.find(word)) != std::string::npos;) text.replace(at, word.size(), by);
  }
  return text;
}

}  // namespace

DoorTables MakeDoorTables(const CallerInfo& info, int16_t multitasker_kind) {
  const std::string crlf = "\r\n";
  DoorTables t;
  t.S(1) = "\f" + crlf + crlf + "Sysop Chat Mode Entered...";
  t.S(2) = "\xfe ESC to End Chat Mode" + crlf;
  t.S(3) = crlf + "I'm the SysOp, I've come to have a chat..." + crlf;
  t.S(4) = "";
  t.S(5) = "";
  t.S(6) = crlf + crlf + "Sysop Chat Mode Ended." + crlf;
  t.S(7) = crlf + crlf + "**** Warning - User inactivity timeout in 30 seconds.";
  t.S(8) = crlf + "**** User inactivity timeout, Hanging Up...";
  t.S(9) = "ERROR: ";
  t.S(10) = "\fPress S to Stop or P to Pause" + crlf;
  t.S(11) = "\fPress P to Pause" + crlf;
  t.S(12) = "P";
  t.S(13) = "S";
  t.S(14) = " Hanging Up...";
  t.S(15) = "No Carrier, Communication Lost.";
  t.S(16) = crlf + crlf + "Data file not found." + crlf;
  t.S(17) = "  Returning to BBS...";
  t.S(18) = "Exceeded  ";
  t.S(19) = crlf + crlf + "**** Time Limit Exceeded. Call Back Tomorrow ****" + crlf + crlf;
  t.S(20) = std::string("More ") + "Y" + "/" + "N" + " ? ";
  t.S(21) = "Y";
  t.S(22) = "N";
  t.S(23) = std::string(12, '\b');
  t.S(24) = BaseTitle();
  t.S(25) = " Paused   ";
  t.S(26) = crlf + "The Sysop has shelled to DOS...";
  t.S(27) = "Sysop DOS Shell Function:" + crlf + crlf + "Type EXIT to return to door";
  t.S(28) = crlf + "The Sysop has Returned from DOS, Thanks for Waiting!";
  t.S(29) = crlf + "**** Warning: Less than 2 minutes remaining this call." + crlf;
  t.S(30) = info.CallerName;
  t.S(31) = info.CallerLocation;
  t.S(32) = info.BaudText;
  t.S(33) = info.PortText;
  t.S(34) = info.EmulationText;
  t.S(35) = info.MinutesText;
  t.S(36) = "Local Mode";
  t.S(37) = " min. ";

  const int16_t settings[] = {55, 15, 999, 18, 72, 23, 1, 1 * 16 + 11, 1, 0,
                              5,  1,  120, 1,  0,  0,  1, 42,          1};
  for (int n = 1; n <= 19; ++n) t.N(n) = settings[n - 1];
  t.N(20) = 1;

  std::string_view emulation_tag = EmulationTag(t.S(34));
  if (!emulation_tag.empty()) Overwrite(t.S(24), 66, emulation_tag);
  Overwrite(t.S(24), 74, MultitaskerTag(multitasker_kind));
  return t;
}

void ChooseDoor32Line(DropFile& drop, LineSettings& line) {
  if (drop.BbsType != kDoor32Sys) return;
  bool remote = drop.comm_type == 1 || drop.comm_type == 2;
  // Some BBSes write comm type 0 and still hand over the caller's socket. A
  // terminal under type 0 stays local: on a local logon it is the sysop's own.
  bool handle_is_line =
      remote ? IsConnectionFd(drop.comm_handle) : IsSocketFd(drop.comm_handle);
  if (!line.connection_set) {
    if (handle_is_line) {
      line.connection_in = line.connection_out = drop.comm_handle;
      if (!line.telnet_set) line.telnet = drop.comm_type == 2 && IsSocketFd(drop.comm_handle);
    } else if (remote) {
      line.connection_in = 0;
      line.connection_out = 1;
    }
  }
  // Without a line to the caller the kit would try the serial devices, which
  // a DOOR32.SYS never means: the session is local then.
  drop.info.PortText.assign(1, ConnectionPresent(line) ? '1' : '0');
}

int RunSession(const DropFile& drop, Machine& machine, SerialPort& port, const AlertBuild& build,
               Reporter& reports, bool configure) {
  CallerInfo info = drop.info;
  ProperCase(info.CallerName);
  DoorTables tables = MakeDoorTables(info, machine.DetectMultitasker());

  Door door(machine, port);
  if (build.posts_after_hang_up) {
    // A line found gone at the start no longer loses the logoff: the alert
    // is posted (the caller's screen is not cleared: nobody is there), then the
    // carrier-loss end follows. Without a configuration there is nothing to
    // post; the configuration program is the sysop's.
    door.set_carrier_loss_job([&] {
      if (std::optional<SiteConfig> config = ReadSiteConfig()) {
        PostAlert(door, *config, info, build, reports);
      }
    });
  }
  try {
    int port_mode = 0, port_irq = 0;
    // A BBS that runs the programs as events around its own screens (WWIV:
    // the logoff one after its goodbye screen) and shows the alerts itself
    // keeps the caller's screen as it drew it.
    const bool clear_screen = ClearsCallersScreen();
    door.DoorStart(tables, port_mode, 2, port_irq, clear_screen);
    // Past the start only the configuration program and the template pause
    // look at the line, and neither has an alert to post.
    door.set_carrier_loss_job(nullptr);
    door.DoorSetColor(7, 0);
    std::optional<SiteConfig> config;
    std::string problem;
    if (!configure) config = ReadSiteConfig(&problem);
    if (!config) {
      if (!machine.platform().HasTerminal()) {
        if (configure) {
          reports.Report("--config needs a terminal to ask its questions on: run it in one, in " +
                         CurrentDirectory());
        } else {
          reports.Report(problem + "; no node was alerted: " + ConfigureAdvice(build.program_name));
        }
        door.ReturnBBS();
      }
      ConfigProgram(door, reports, machine.platform());
    }
    PostTheAlert(door, *config, info, build, reports, clear_screen);
  } catch (const SessionEnded& end) {
    return end.exit_code;
  } catch (...) {
    door.Close();
    throw;
  }
}

int RunProgram(std::string_view command_tail, const AlertBuild& build, bool configure) {
  return RunWithDropFile(
      command_tail, build.program_name,
      [&build, configure](const DropFile& drop, Machine& machine, SerialPort& port,
                          Reporter& reports) {
        return RunSession(drop, machine, port, build, reports, configure);
      });
}

int RunWithDropFile(std::string_view command_tail, std::string_view program_name,
                    const SessionBody& body) {
  Reporter reports(program_name, ReportSettingsFromEnvironment());
  try {
    DropFile drop = ReadDropFile(command_tail);
    LineSettings line = LineSettingsFromEnvironment();
    ConsoleSettings console = ConsoleSettingsFromEnvironment();
    if (drop.BbsType == -1) {
      bool stdout_is_line = console.stdio_is_line || OnStandardIo(line.connection_out);
      if (stdout_is_line && StderrIsLine(line, console.stdio_is_line)) {
        reports.set_stderr_is_line(true);
        reports.Report(DropFileErrorLine(drop));
      } else {
        ShowOnLocalConsole(console.device, stdout_is_line, DropFileErrorLine(drop));
      }
      reports.Report(DropFileReport(drop) + "; " + DropFileAdvice(program_name));
      return 0;
    }
    ChooseDoor32Line(drop, line);
    if (OnStandardIo(line.connection_in) || OnStandardIo(line.connection_out)) {
      console.stdio_is_line = true;
    }
    reports.set_stderr_is_line(StderrIsLine(line, console.stdio_is_line));
    return RunOnThisSystem(drop, line, console, reports, body);
  } catch (const IoError& e) {
    reports.Report(e.what());
  } catch (const NodeFilesRefused& e) {
    for (const IoError& failure : e.failures) reports.Report(failure.what());
  } catch (const std::bad_alloc&) {
    // The readers name the file they were reading when memory ran out; this
    // is anywhere else. Anything thrown still unwinds, so the terminal and
    // the line are put back.
    reports.Report("out of memory; the run ended before its work was done");
  } catch (const std::exception& e) {
    // A standard exception's text is a C++ name, not a reason for the sysop.
    reports.Report(std::string("an internal error ended the run; please report it with this "
                               "detail: ") +
                   e.what());
  }
  return 1;
}

int RunCommandLine(const std::vector<std::string>& args, const AlertBuild& build) {
  if (!args.empty() && args[0].starts_with("--")) {
    const std::string& option = args[0];
    if (std::optional<int> answered = AnswerHelpOrVersion(build.program_name, HelpText(build), args))
      return *answered;
    if (args.size() == 1 && option == "--config") return RunProgram("", build, true);
    Reporter reports(build.program_name, ReportSettingsFromEnvironment());
    reports.Report(
        (args.size() == 1 ? "unknown option " + option : option + " takes no arguments") +
        "; a drop-file path never starts with --; see " + std::string(build.program_name) +
        " --help");
    return 2;
  }
  // A BBS passes the drop-file path as one argument; a shell may split it.
  std::string tail;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) tail += ' ';
    tail += args[i];
  }
  return RunProgram(tail, build);
}

}  // namespace zk
