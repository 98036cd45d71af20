#include "alert/program.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "alert/config_program.h"
#include "alert/posting.h"
#include "doorkit/door.h"
#include "machine/files.h"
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

// The alert job once the configuration is read; ends through ReturnBBS.
[[noreturn]] void PostTheAlert(Door& door, const SiteConfig& config, const CallerInfo& info,
                               std::string_view alert_message) {
  door.DoorClearScreen();
  AlertTemplate alert_template = ReadAlertTemplate();
  if (alert_template.status != TemplateCheck::kOk) {
    door.DoorPrintLine(alert_template.status == TemplateCheck::kMissing
                           ? "ZARNIKT.ANS/ASC IS MISSING. CONTACT PROGRAMMER!"
                           : "ZARNIKT.ANS/ASC IS INVALID OR CORRUPTED. CONTACT PROGRAMMER!");
    door.Pause(kTemplateErrorTicks);
    door.ReturnBBS();
  }
  std::string alert =
      BuildAlert(alert_template.lines, info.CallerName, std::string(alert_message), info.NodeText);
  PostAlerts(config, RoundTo16(info.NodeText), alert);
  door.ReturnBBS();
}

// A line that would not open is reported once the local screen is gone, so
// that the sysop can read it; the session went on without the port.
class PortFailureReport {
 public:
  PortFailureReport(const SerialPort& port, std::string_view program)
      : port_(port), program_(program) {}
  ~PortFailureReport() {
    if (!port_.open_failure().empty()) {
      ReportFailure(program_, port_.open_failure() + "; the session went on without the port");
    }
  }

 private:
  const SerialPort& port_;
  std::string_view program_;
};

// The real machine and line around RunSession. The port and the console are
// gone (the line handed back, the terminal restored) before a failure leaves.
int RunOnThisSystem(const DropFile& drop, const LineSettings& line,
                    const ConsoleSettings& console_settings, const AlertBuild& build) {
  SerialPort port(SystemDrivers(line));
  port.set_fossil_present(ConnectionPresent(line));
  PortFailureReport port_report(port, build.program_name);
  std::unique_ptr<Console> console = OpenConsole(console_settings);
  if (!console->console_error().empty()) {
    ReportFailure(build.program_name,
                  "no local screen (" + console->console_error() + "); running without one");
  }
  Machine machine(*console);
  return RunSession(drop, machine, port, build);
}

bool OnStandardIo(int fd) {
  return fd >= 0 && fd <= 2;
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
  drop.info.PortText = ConnectionPresent(line) ? "1" : "0";
}

int RunSession(const DropFile& drop, Machine& machine, SerialPort& port, const AlertBuild& build) {
  CallerInfo info = drop.info;
  ProperCase(info.CallerName);
  DoorTables tables = MakeDoorTables(info, machine.DetectMultitasker());

  Door door(machine, port);
  try {
    int port_mode = 0, port_irq = 0;
    door.DoorStart(tables, port_mode, 2, port_irq);
    door.DoorSetColor(7, 0);
    std::optional<SiteConfig> config = ReadSiteConfig();
    if (!config) {
      if (!machine.platform().HasTerminal()) {
        ReportFailure(build.program_name,
                      "ZK.CFG is missing or incomplete; run the program without arguments in a "
                      "terminal to configure it");
        door.ReturnBBS();
      }
      ConfigProgram(door);
    }
    PostTheAlert(door, *config, info, build.alert_message);
  } catch (const SessionEnded& end) {
    return end.exit_code;
  } catch (...) {
    door.Close();
    throw;
  }
}

int RunProgram(std::string_view command_tail, const AlertBuild& build) {
  try {
    DropFile drop = ReadDropFile(command_tail);
    LineSettings line = LineSettingsFromEnvironment();
    ConsoleSettings console = ConsoleSettingsFromEnvironment();
    if (drop.BbsType == -1) {
      bool stdout_is_line = console.stdio_is_line || OnStandardIo(line.connection_out);
      ShowOnLocalConsole(console.device, stdout_is_line, DropFileErrorLine(drop));
      return 0;
    }
    ChooseDoor32Line(drop, line);
    if (OnStandardIo(line.connection_in) || OnStandardIo(line.connection_out)) {
      console.stdio_is_line = true;
    }
    return RunOnThisSystem(drop, line, console, build);
  } catch (const IoError& e) {
    ReportFailure(build.program_name, e.what());
  } catch (const std::exception& e) {
    // Anything else still unwinds, so the terminal and the line are put back.
    ReportFailure(build.program_name, e.what());
  }
  return 1;
}

}  // namespace zk
