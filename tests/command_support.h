// Running a helper program (tmux, socat, sh) from a test.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/file_test_support.h"

namespace zk {

// Runs argv with standard input and error on /dev/null; its exit status (-1
// if it did not exit), its standard output in *out when given.
inline int RunCommand(const std::vector<std::string>& argv, std::string* out = nullptr) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    testing::DefaultSignals();  // a tmux server passes them on to its panes
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(out ? pipe_fds[1] : null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  close(pipe_fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  if (out) *out = text;
  return WEXITSTATUS(status);
}

}  // namespace zk
