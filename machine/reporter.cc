// Where a report goes, the same on every system; writing it to standard
// error, the ZK_LOG file or the system's log is the system's own.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "machine/report.h"

namespace zk {
namespace {

// A file name or a caller's name may hold any byte; a report stays one line.
std::string OneLine(std::string_view message) {
  std::string text;
  for (char c : message) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", u);
      text += escaped;
    } else {
      text += c;
    }
  }
  return text;
}

}  // namespace

ReportSettings ReportSettingsFromEnvironment() {
  ReportSettings settings;
  if (const char* v = std::getenv("ZK_LOG")) settings.log_path = v;
  return settings;
}

Reporter::Reporter(std::string_view program, ReportSettings settings)
    : program_(program), settings_(std::move(settings)) {}

Reporter::~Reporter() {
  Release();
}

void Reporter::Report(std::string_view message) {
  const std::string line = OneLine(message);
  if (settings_.log_path.empty()) return Deliver(line);
  std::string why = AppendToLog(line);
  if (why.empty()) {
    if (!settings_.stderr_is_line) Deliver(line);
    return;
  }
  // Not in the log: the report goes where it would without one, and why too.
  Deliver(OneLine(why));
  Deliver(line);
}

}  // namespace zk
