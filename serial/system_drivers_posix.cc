// What kind of descriptor the BBS handed over, on POSIX systems.
#include <sys/stat.h>
#include <unistd.h>

#include "serial/system_drivers.h"

namespace zk {

bool IsSocketFd(int fd) {
  struct stat st;
  return fd >= 0 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

bool IsConnectionFd(int fd) {
  return IsSocketFd(fd) || (fd >= 0 && isatty(fd));
}

}  // namespace zk
