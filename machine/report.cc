#include "machine/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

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

void ToSyslog(const std::string& program, const std::string& line) {
  openlog(program.c_str(), LOG_PID, LOG_USER);
  syslog(LOG_ERR, "%s", line.c_str());
  closelog();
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

bool SameFile(int a, int b) {
  struct stat sa, sb;
  if (a < 0 || b < 0 || fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void Reporter::Deliver(const std::string& line) {
  if (settings_.stderr_is_line) return ToSyslog(program_, line);
  std::string text = program_ + ": " + line + "\n";
  if (held_) {
    waiting_.push_back(std::move(text));
  } else {
    WriteAll(STDERR_FILENO, text);
  }
}

void Reporter::Hold() {
  held_ = isatty(STDERR_FILENO);
}

void Reporter::Release() {
  held_ = false;
  for (const std::string& text : waiting_) WriteAll(STDERR_FILENO, text);
  waiting_.clear();
}

std::string Reporter::AppendToLog(const std::string& line) {
  int fd =
      open(settings_.log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC, 0640);
  if (fd < 0) {
    return "cannot append to the ZK_LOG file " + settings_.log_path + ": " + std::strerror(errno);
  }
  char stamp[32] = "";
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local)) std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  // One write, so that lines of nodes that report at once do not mix.
  WriteAll(fd, std::string(stamp) + " " + program_ + "[" + std::to_string(getpid()) + "]: " + line +
                   "\n");
  close(fd);
  return "";
}

}  // namespace zk
