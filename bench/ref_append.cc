// The bare job of a logon run, the reference of the whole-run figures: one
// alert appended to NODE<n>.RA of a directory for every node from 1 to COUNT
// but the caller's own, each file opened for appending, locked (an exclusive
// fcntl lock on the whole file), written in one write and closed. Nothing else.
//   ref_append DIR COUNT OWN_NODE ALERT
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: ref_append DIR COUNT OWN_NODE ALERT\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int count = std::atoi(argv[2]);
  const int own = std::atoi(argv[3]);
  const std::string_view alert = argv[4];
  for (int node = 1; node <= count; ++node) {
    if (node == own) continue;
    std::string path = dir + "/NODE" + std::to_string(node) + ".RA";
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_SETLKW, &lock) != 0 ||
        write(fd, alert.data(), alert.size()) != ssize_t(alert.size())) {
      std::perror(path.c_str());
      return 1;
    }
    close(fd);
  }
  return 0;
}
