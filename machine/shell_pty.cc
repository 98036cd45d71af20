#include "machine/shell_pty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zk {
namespace {

// What one side has not taken yet; beyond this the other side is not read.
constexpr size_t kMaxPending = 64 * 1024;
// How often the copy looks whether the shell ended while something else
// still holds its terminal open (a job left running), and at the window size.
constexpr int kCheckMs = 1000;

// Moves what `from` has into `pending`; false once `from` is gone.
bool ReadInto(int from, std::string& pending) {
  char buffer[4096];
  for (;;) {
    ssize_t n = read(from, buffer, sizeof buffer);
    if (n > 0) {
      pending.append(buffer, size_t(n));
      if (pending.size() >= kMaxPending) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Writes what `to` takes of `pending`; false once `to` is gone.
bool WriteFrom(int to, std::string& pending) {
  while (!pending.empty()) {
    ssize_t n = write(to, pending.data(), pending.size());
    if (n > 0) {
      pending.erase(0, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

void CopySize(int from, int to, winsize& last) {
  winsize size{};
  if (ioctl(from, TIOCGWINSZ, &size) != 0) return;
  if (size.ws_row == last.ws_row && size.ws_col == last.ws_col) return;
  last = size;
  ioctl(to, TIOCSWINSZ, &size);  // the shell's job gets SIGWINCH
}

// Copies between the sysop's terminal and the shell's until the shell ends
// (its side of the pseudo-terminal closes, or the process is gone) or the
// terminal goes away. The shell has been reaped when it returns true.
bool Copy(int terminal, int master, pid_t shell) {
  std::string to_shell, to_terminal;
  winsize size{};
  CopySize(terminal, master, size);
  for (;;) {
    pollfd fds[2] = {
        {terminal, short((to_shell.size() < kMaxPending ? POLLIN : 0) |
                         (to_terminal.empty() ? 0 : POLLOUT)),
         0},
        {master, short((to_terminal.size() < kMaxPending ? POLLIN : 0) |
                       (to_shell.empty() ? 0 : POLLOUT)),
         0},
    };
    int ready = poll(fds, 2, kCheckMs);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) {
      CopySize(terminal, master, size);
      if (waitpid(shell, nullptr, WNOHANG) == shell) return true;
      continue;
    }
    bool shell_side = true, terminal_side = true;
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) shell_side = ReadInto(master, to_terminal);
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) terminal_side = ReadInto(terminal, to_shell);
    if (!to_shell.empty() && shell_side) shell_side = WriteFrom(master, to_shell);
    if (!to_terminal.empty()) terminal_side = WriteFrom(terminal, to_terminal) && terminal_side;
    if (!terminal_side) return false;
    if (!shell_side) {
      // The shell's side is closed: what it wrote last still goes out.
      for (int tries = 0; !to_terminal.empty() && tries < 100; ++tries) {
        pollfd out{terminal, POLLOUT, 0};
        if (poll(&out, 1, 10) > 0 && !WriteFrom(terminal, to_terminal)) break;
      }
      return false;
    }
    CopySize(terminal, master, size);
  }
}

}  // namespace

bool RunShellThroughPty(int terminal, const termios& modes, const std::string& shell) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) return false;
  fcntl(master, F_SETFD, FD_CLOEXEC);
  const char* name = grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
  int slave = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  int report[2];
  if (slave < 0 || pipe(report) != 0) {
    if (slave >= 0) close(slave);
    close(master);
    return false;
  }
  for (int fd : report) fcntl(fd, F_SETFD, FD_CLOEXEC);
  tcsetattr(slave, TCSANOW, &modes);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

  std::string program = shell;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    // A session of its own with the new terminal as its controlling terminal,
    // in front; every signal as a shell expects to find it.
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    for (int target : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(slave, target);
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvp(argv[0], argv);
    int err = errno;
    [[maybe_unused]] ssize_t n = write(report[1], &err, sizeof err);
    _exit(127);
  }
  close(slave);
  close(report[1]);
  int exec_error = 0;
  bool started = pid > 0;
  if (started) {
    ssize_t n;
    while ((n = read(report[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    started = n == 0;  // the pipe closed on exec
  }
  close(report[0]);

  bool reaped = started && Copy(terminal, master, pid);
  // Closing the master hangs up whatever still runs on the shell's terminal.
  close(master);
  if (pid > 0 && !reaped) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return started;
}

}  // namespace zk
