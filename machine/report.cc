#include "machine/report.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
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

// 0 once every byte is written, else the errno of the failure.
int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    bytes.remove_prefix(size_t(n));
  }
  return 0;
}

// Why a file of this kind is no log.
std::string KindOf(mode_t mode) {
  const char* kind = S_ISSOCK(mode)  ? "a socket"
                     : S_ISDIR(mode) ? "a directory"
                     : S_ISCHR(mode) ? "a device"
                                     : "not a plain file";
  return std::string("it is ") + kind + ", not a regular file, a terminal, a FIFO or /dev/null";
}

// The null device, under whatever name: a sysop's way to silence the log.
bool IsNullDevice(const struct stat& st) {
  struct stat null {};
  return S_ISCHR(st.st_mode) && stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
         st.st_rdev == null.st_rdev;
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
  const std::string cannot = "cannot append to the ZK_LOG file " + settings_.log_path + ": ";
  // Without blocking: a FIFO with no reader fails the open at once instead of
  // holding the run at its report for ever. A symbolic link is not followed
  // (another user's link in a shared directory would point the door at a
  // file of its choosing).
  int fd = open(settings_.log_path.c_str(),
                O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0640);
  struct stat st {};
  if (fd < 0) {
    int error = errno;
    if (lstat(settings_.log_path.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return cannot + "it is a symbolic link, which is not followed";
      if (S_ISFIFO(st.st_mode) && error == ENXIO) return cannot + "it is a FIFO that nobody reads";
      if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) {
        return cannot + KindOf(st.st_mode);
      }
    }
    return cannot + std::strerror(error);
  }
  const bool fifo = fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
  const bool terminal = !fifo && isatty(fd);
  if (!(S_ISREG(st.st_mode) || fifo || terminal || IsNullDevice(st))) {
    close(fd);
    return cannot + KindOf(st.st_mode);
  }
  if (terminal) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  char stamp[32] = "";
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local)) std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  // One write, so that lines of nodes that report at once do not mix.
  std::string text =
      std::string(stamp) + " " + program_ + "[" + std::to_string(getpid()) + "]: " + line + "\n";
  int error = 0;
  if (fifo) {
    // A FIFO stays non-blocking: a collector that has stopped reading must
    // never hold the door. A write of up to PIPE_BUF bytes lands whole or not
    // at all, so a longer line is cut to that, still ending its line.
    if (text.size() > PIPE_BUF) text.replace(PIPE_BUF - 1, std::string::npos, "\n");
    // A collector that closes its end after the open makes the write fail
    // with EPIPE; the SIGPIPE it raises is taken here, so that it ends no
    // program that keeps the default action (zk-alerts).
    sigset_t pipe_signal, old_mask;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
    ssize_t n;
    do {
      n = write(fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    error = n == ssize_t(text.size()) ? 0 : n < 0 ? errno : EIO;
    if (error == EPIPE && !sigismember(&old_mask, SIGPIPE)) {
      const timespec now{};
      sigtimedwait(&pipe_signal, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  } else {
    error = WriteAll(fd, text);
  }
  close(fd);
  if (error == EAGAIN) {
    ++lines_left_out_;
    return cannot + "the FIFO is full, so this line is not in it (" +
           std::to_string(lines_left_out_) + (lines_left_out_ == 1 ? " line" : " lines") +
           " left out by this run)";
  }
  return error == 0 ? "" : cannot + std::strerror(error);
}

}  // namespace zk
