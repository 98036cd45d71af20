#include "serial/connection_driver.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "machine/signals.h"

namespace zk {
namespace {

bool SameFile(int a, int b) {
  struct stat sa, sb;
  if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return false;
  if (S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode)) return sa.st_rdev == sb.st_rdev;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The driver's own opening of the terminal behind fd, so that non-blocking
// I/O does not change the descriptor the BBS shares with the door; -1 when
// the terminal cannot be opened by name.
int ReopenTerminal(int fd) {
  char name[256];
  if (ttyname_r(fd, name, sizeof name) != 0) return -1;
  int own = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (own >= 0 && !SameFile(own, fd)) {
    close(own);
    own = -1;
  }
  return own;
}

}  // namespace

bool ConnectionDriver::SameLine(int in, int out) {
  return SameFile(in, out);
}

std::string ConnectionDriver::SetUp(End& end, int fd, int flow) {
  auto failure = [fd](int error) {
    std::string name = fd == 0   ? "standard input"
                       : fd == 1 ? "standard output"
                                 : "descriptor " + std::to_string(fd);
    return "cannot use the connection on " + name + ": " + strerror(error);
  };
  struct stat st;
  if (fstat(fd, &st) != 0) return failure(errno);
  end.inherited = fd;
  if (S_ISSOCK(st.st_mode)) {
    end.socket = true;
    end.fd = fd;
    return "";
  }
  const bool terminal = isatty(fd);
  if (terminal) {
    end.fd = ReopenTerminal(fd);
    end.owned = end.fd >= 0;
  }
  if (!end.owned) {
    // A pipe or any other file, or a terminal that cannot be opened by name,
    // is used as it is, non-blocking while the door has it.
    end.fd = fd;
    end.saved_flags = fcntl(fd, F_GETFL);
    if (end.saved_flags < 0 || fcntl(fd, F_SETFL, end.saved_flags | O_NONBLOCK) != 0) {
      return failure(errno);
    }
  }
  if (terminal && tcgetattr(end.fd, &end.original) == 0) {
    termios t = end.original;
    MakeRaw(t, (flow & 1) != 0);
    end.raw = tcsetattr(end.fd, TCSANOW, &t) == 0;
    if (end.raw) end.slot = RememberTerminal(end.fd, end.original);
  }
  return "";
}

// Puts the terminal settings and file flags back as the BBS had them.
void ConnectionDriver::Restore(End& end) {
  if (end.raw) tcsetattr(end.fd, TCSANOW, &end.original);
  if (end.slot >= 0) ForgetTerminal(end.slot);
  if (end.saved_flags >= 0) fcntl(end.fd, F_SETFL, end.saved_flags);
  end.raw = false;
  end.slot = -1;
  end.saved_flags = -1;
}

void ConnectionDriver::Release(End& end) {
  Restore(end);
  if (end.owned) close(end.fd);
  end = End();
}

// A pty's BBS sees the hang-up once no descriptor of the door refers to the
// terminal: every one of them (standard error too) is pointed at /dev/null.
// The numbers stay valid for whoever still polls them.
void ConnectionDriver::HangUp(End& end) {
  if (end.fd < 0) return;
  if (end.socket) {
    shutdown(end.fd, SHUT_RDWR);
    return;
  }
  Restore(end);
  struct stat line;
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0 || fstat(end.fd, &line) != 0) {
    if (null >= 0) close(null);
    return;
  }
  for (int fd : {end.inherited, 0, 1, 2}) {
    struct stat st;
    if (fd != null && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == line.st_rdev) {
      dup2(null, fd);
    }
  }
  dup2(null, end.fd);
  close(null);
}

void ConnectionDriver::SetDtr(bool on) {
  if (on || hung_up_ || in_.fd < 0) return;
  hung_up_ = true;
  HangUp(in_);
  if (!shared_) HangUp(out_);
  MarkDead();
  PurgeInput();  // what the caller sent before is gone with the line
}

}  // namespace zk
