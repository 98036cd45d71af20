#include "machine/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace zk {
namespace {

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to say it
    bytes.remove_prefix(size_t(n));
  }
}

}  // namespace

void ShowOnLocalConsole(const std::string& device, bool stdout_is_line, std::string_view line) {
  int fd = stdout_is_line ? STDERR_FILENO : STDOUT_FILENO;
  int own = -1;
  if (!device.empty()) {
    own = open(device.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) fd = own;
  }
  std::string text;
  if (isatty(fd)) text = "\x1b[0m\x1b[H\x1b[2J";  // a log file gets no escape codes
  text += "\n";
  text += line;
  text += "\n";
  WriteAll(fd, text);
  if (own >= 0) close(own);
}

void ReportFailure(std::string_view program, std::string_view message) {
  std::string text(program);
  text += ": ";
  text += message;
  text += "\n";
  WriteAll(STDERR_FILENO, text);
}

}  // namespace zk
