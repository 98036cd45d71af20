// What kind of descriptor the BBS handed over, on POSIX systems.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "serial/system_drivers.h"

namespace zk {

bool IsSocketFd(int fd) {
  struct stat st;
  return fd >= 0 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

bool IsConnectionFd(int fd) {
  if (IsSocketFd(fd)) return true;
  // A terminal whose other end has hung up answers EIO rather than ENOTTY:
  // it is still the caller's line, one that is gone.
  return fd >= 0 && (isatty(fd) || errno == EIO);
}

}  // namespace zk
