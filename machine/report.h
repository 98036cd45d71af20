// Words for the sysop outside the door's own screens: the drop-file error
// screen, and reports of what went wrong (the file, what is wrong with it,
// what to do), one line each.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zk {

// The drop-file error end: on the local console (the terminal `device`
// names, else standard output, or standard error when standard output is the
// caller's line, who must see none of it), a terminal cleared first, then an
// empty line and `line`.
void ShowOnLocalConsole(const std::string& device, bool stdout_is_line, std::string_view line);

struct ReportSettings {
  std::string log_path;         // ZK_LOG: a file every report is appended to as well
  bool stderr_is_line = false;  // standard error reaches the caller: never write there
};

// Reads ZK_LOG.
ReportSettings ReportSettingsFromEnvironment();

// True when both descriptors are open on the same file, terminal or socket.
bool SameFile(int a, int b);

// Reports go to standard error as "PROGRAM: message", which a BBS keeps in
// its log. When standard error is the caller's line (a BBS that hands the
// door its pseudo-terminal or socket on all three descriptors), nothing is
// written there: the report goes to the ZK_LOG file, or to syslog without
// one. The ZK_LOG file gets every report in any case, with the time and the
// process number. Control bytes are shown as \xNN, so a report stays one line.
class Reporter {
 public:
  Reporter(std::string_view program, ReportSettings settings);
  ~Reporter();  // writes out what is held
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  void Report(std::string_view message);

  // While the door's screen is drawn on a terminal, a line written to
  // standard error when that is a terminal too would land in the middle of
  // the screen and vanish with it: reports for standard error then wait
  // until Release (the log file gets them at once). A log or pipe as
  // standard error is written at once.
  void Hold();
  void Release();

  std::string_view program() const { return program_; }
  bool stderr_is_line() const { return settings_.stderr_is_line; }
  void set_stderr_is_line(bool is_line) { settings_.stderr_is_line = is_line; }

 private:
  // To standard error (or held for it), or to syslog when that is the line.
  void Deliver(const std::string& line);
  // Empty when the line is in the log file, else why it is not.
  std::string AppendToLog(const std::string& line);

  std::string program_;
  ReportSettings settings_;
  bool held_ = false;
  std::vector<std::string> waiting_;  // lines for standard error while held
  int lines_left_out_ = 0;            // of a ZK_LOG FIFO that was full
};

}  // namespace zk
