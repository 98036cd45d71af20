// Helpers for the reliability tests: a BBS node directory, the built programs
// run as a BBS runs them (with their own descriptors, environment, limits and
// user), the sysop's console on a pseudo-terminal with a small model of the
// screen the door draws there, and the caller's end of a line.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/file_test_support.h"
#include "tests/template_support.h"

namespace zk::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline const std::string kLogon = ZK_BINARY_DIR "/ZK120LI";
inline const std::string kLogoff = ZK_BINARY_DIR "/ZK120LO";
inline const std::string kLogonMessage = " has just logged into Node ";
inline const std::string kLogoffMessage = " has just logged off Node ";
inline const std::string kNoCarrier = "No Carrier, Communication Lost.";
inline const std::string kReturning = "  Returning to BBS...";
inline const std::string kFirstPrompt = "Path To Semaphore Directory: ";

// A template whose lines say which line they are, so a torn alert shows.
inline const std::vector<std::string> kTemplateLines = {"\x1b[1;33m+--- alert ---+",
                                                        "| from zarnik |",
                                                        "\x1b[36m| ",
                                                        "| line four  |",
                                                        "| line five  |",
                                                        "+--- end ----+\x1b[0m"};

inline std::string TemplateText() {
  std::string text;
  for (const std::string& line : kTemplateLines) text += line + "\r\n";
  return text;
}

// The six lines one posting appends.
inline std::string AlertFor(const std::string& name, const std::string& message,
                            const std::string& node) {
  return ExpectedAlert(kTemplateLines, name, message, node);
}

// A node directory as a BBS keeps it: ZK.CFG, the templates, a semaphore
// directory beside them.
class Site {
 public:
  explicit Site(int nodes = 3) {
    std::filesystem::create_directory(sem());
    chmod(sem().c_str(), 0755);
    WriteConfig(sem() + "\r\n" + std::to_string(nodes) + "\r\n");
    WriteFile(dir_ / "ZARNIKT.ANS", TemplateText());
    WriteFile(dir_ / "ZARNIKT.ASC", "Zarnik alert\r\n");
  }
  const std::string& path() const { return dir_.path(); }
  std::string sem() const { return dir_ / "sem"; }
  std::string operator/(const std::string& name) const { return dir_ / name; }
  std::string NodeFile(int n) const { return sem() + "/NODE" + std::to_string(n) + ".RA"; }
  void WriteConfig(const std::string& text) const { WriteFile(dir_ / "ZK.CFG", text); }

  // A DOOR.SYS for a caller on node `node`; port 0 is a local node.
  std::string WriteDoorSys(const std::string& file, const std::string& name, int node,
                           int port = 0) const {
    std::vector<std::string> lines(20, "");
    lines[0] = "COM" + std::to_string(port) + ":";
    lines[1] = "38400";
    lines[2] = "8";
    lines[3] = std::to_string(node);
    lines[9] = name;
    lines[18] = "60";
    lines[19] = "GR";
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    WriteFile(dir_ / file, text);
    return dir_ / file;
  }

  // A DORINFO1.DEF for a caller on COM1.
  std::string WriteDorinfo(const std::string& first, const std::string& last,
                           const std::string& emulation = "1") const {
    const std::vector<std::string> lines = {"MY BBS", "SYSOP", "NAME", "COM1", "38400 BAUD,N,8,1",
                                            "0",      first,   last,   "TOWN", emulation,
                                            "100",    "60"};
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    WriteFile(dir_ / "DORINFO1.DEF", text);
    return dir_ / "DORINFO1.DEF";
  }

 private:
  TempDir dir_;
};

// The screen the door draws on its console, modelled from the bytes it sends:
// cursor addressing, clears and UTF-8 glyphs are all its presenter uses.
class ScreenModel {
 public:
  ScreenModel() { Clear(); }

  void Feed(std::string_view bytes) {
    for (unsigned char b : bytes) Step(b);
  }
  std::string Row(int row) const {
    std::string text;
    for (const std::string& cell : cells_[size_t(row - 1)]) text += cell;
    return text;
  }

 private:
  void Clear() {
    for (auto& row : cells_) row.fill(" ");
  }
  void Put(const std::string& glyph) {
    if (row_ >= 0 && row_ < 25 && col_ >= 0 && col_ < 80)
      cells_[size_t(row_)][size_t(col_)] = glyph;
    if (col_ < 79) ++col_;  // no automatic wrap
  }
  void Csi(char final) {
    std::vector<int> numbers(1, 0);
    for (char c : params_) {
      if (c == ';') numbers.push_back(0);
      if (c >= '0' && c <= '9') numbers.back() = numbers.back() * 10 + (c - '0');
    }
    if (final == 'H') {
      row_ = std::max(numbers[0], 1) - 1;
      col_ = std::max(numbers.size() > 1 ? numbers[1] : 1, 1) - 1;
    } else if (final == 'J' && numbers[0] == 2) {
      Clear();
    }
  }
  void Step(unsigned char b) {
    switch (state_) {
      case 0:
        if (b == 0x1b) {
          state_ = 1;
        } else if (b >= 0xC0) {
          glyph_.assign(1, char(b));
          need_ = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
          state_ = 3;
        } else if (b >= 0x20 && b < 0x80) {
          Put(std::string(1, char(b)));
        }
        return;
      case 1:
        if (b == '[') {
          params_.clear();
          state_ = 2;
        } else {
          state_ = 0;
        }
        return;
      case 2:
        if (b >= 0x40 && b <= 0x7e) {
          Csi(char(b));
          state_ = 0;
        } else if (b == 0x18) {
          state_ = 0;
        } else {
          params_ += char(b);
        }
        return;
      case 3:
        glyph_ += char(b);
        if (--need_ == 0) {
          Put(glyph_);
          state_ = 0;
        }
        return;
    }
  }

  std::array<std::array<std::string, 80>, 25> cells_;
  int row_ = 0, col_ = 0;
  int state_ = 0;
  std::string params_;
  std::string glyph_;
  int need_ = 0;
};

// The sysop's terminal: a pseudo-terminal whose slave the door gets as its
// standard input and output. Everything the door draws is read (a console
// nobody reads would stall) and fed to a screen model; every status row the
// door showed is kept.
class ConsolePty {
 public:
  ConsolePty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) std::abort();
    slave_path_ = ptsname(master_);
    // Held open here as well, to read the settings after the door is gone.
    slave_ = open(slave_path_.c_str(), O_RDWR | O_NOCTTY);
    winsize size{25, 80, 0, 0};
    ioctl(slave_, TIOCSWINSZ, &size);
    reader_ = std::thread([this] { Drain(); });
  }
  ~ConsolePty() {
    stop_ = true;
    reader_.join();
    close(slave_);
    close(master_);
  }
  const std::string& slave_path() const { return slave_path_; }
  std::string Settings() const {
    termios t{};
    tcgetattr(slave_, &t);
    return std::string(reinterpret_cast<const char*>(&t), sizeof t);
  }
  // Keys typed on the sysop's keyboard.
  void Type(const std::string& bytes) {
    [[maybe_unused]] ssize_t n = write(master_, bytes.data(), bytes.size());
  }
  bool Showed(const std::string& text) {
    std::lock_guard lock(mutex_);
    return output_.find(text) != std::string::npos;
  }
  std::string Output() {
    std::lock_guard lock(mutex_);
    return output_;
  }
  bool StatusRowShowed(const std::string& text) {
    std::lock_guard lock(mutex_);
    for (const std::string& row : status_rows_) {
      if (row.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string StatusRows() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const std::string& row : status_rows_) all += "[" + row + "]\n";
    return all;
  }

 private:
  void Drain() {
    char buf[4096];
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      std::lock_guard lock(mutex_);
      output_.append(buf, size_t(n));
      model_.Feed(std::string_view(buf, size_t(n)));
      std::string row = model_.Row(25);
      if (status_rows_.empty() || status_rows_.back() != row) status_rows_.push_back(row);
    }
  }

  int master_ = -1, slave_ = -1;
  std::string slave_path_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string output_;
  ScreenModel model_;
  std::vector<std::string> status_rows_;
};

// The caller's end of a serial line: a pseudo-terminal whose slave the door
// opens as COM1. The test holds the slave as well, to read its settings.
struct CallerPty {
  CallerPty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) std::abort();
    slave_path = ptsname(master);
    slave = open(slave_path.c_str(), O_RDWR | O_NOCTTY);
  }
  ~CallerPty() {
    close(slave);
    if (master >= 0) close(master);
  }
  std::string Settings() const {
    termios t{};
    tcgetattr(slave, &t);
    return std::string(reinterpret_cast<const char*>(&t), sizeof t);
  }
  void Drain() {
    char buf[4096];
    while (read(master, buf, sizeof buf) > 0) {
    }
  }
  void HangUp() {
    close(master);
    master = -1;
  }
  int master = -1, slave = -1;
  std::string slave_path;
};

// The caller's end of a BBS connection handed to the door as a socket.
struct CallerSocket {
  CallerSocket() {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
  }
  ~CallerSocket() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  int caller() const { return fds[0]; }
  int door() const { return fds[1]; }
  // Fills what the door can send until the caller reads: a caller who has
  // stopped reading.
  void Stall() {
    int small = 1024;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    char block[256] = {};
    while (send(fds[1], block, sizeof block, MSG_DONTWAIT) > 0) {
    }
  }
  // Everything that has arrived so far.
  std::string Read() {
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) all.append(buf, size_t(n));
    return all;
  }
  void HangUp() {
    close(fds[0]);
    fds[0] = -1;
  }
  int fds[2] = {-1, -1};
};

// How to start one run of a built program.
struct Launch {
  std::string program = kLogon;
  std::string dir;                         // the current directory
  std::vector<std::string> args;           // the command line after the program
  std::vector<std::string> env;            // on top of PATH, HOME and TERM
  std::string console;                     // a pty slave for standard input and output
  bool stderr_on_console = false;          // standard error on it as well (else stderr.txt)
  int stdin_fd = -1, stdout_fd = -1;       // else these (-1: /dev/null)
  int fd3 = -1;                            // handed over as descriptor 3
  rlim_t file_size_limit = RLIM_INFINITY;  // RLIMIT_FSIZE
  rlim_t address_space_limit = RLIM_INFINITY;  // RLIMIT_AS
  bool unprivileged = false;               // as the user nobody (when root)
};

// One run of a built program; killed if still running when destroyed.
class DoorRun {
 public:
  explicit DoorRun(const Launch& launch) : err_path_(launch.dir + "/stderr.txt") { Start(launch); }
  ~DoorRun() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
    }
  }
  DoorRun(const DoorRun&) = delete;
  DoorRun& operator=(const DoorRun&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const { kill(pid_, sig); }
  bool Running() {
    if (ended_) return false;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
    return !ended_;
  }
  // Waits up to `patience` for the end; false (and the run killed) if it
  // did not end.
  bool Wait(Clock::duration patience = 20s) {
    const auto deadline = Clock::now() + patience;
    while (Running()) {
      if (Clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        ended_ = true;
        timed_out_ = true;
        return false;
      }
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  bool timed_out() const { return timed_out_; }
  int status() const { return status_; }
  // The exit code, or -1 when the run did not exit normally.
  int ExitCode() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
  int TermSignal() const { return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }
  std::string Stderr() const { return ReadFile(err_path_); }
  std::string Describe() const {
    return "status " + std::to_string(status_) + (timed_out_ ? " (timed out)" : "") +
           ", stderr: " + Stderr();
  }

 private:
  void Start(const Launch& launch) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/tmp", "TERM=xterm"};
    // A sanitizer build's settings still reach the program.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    env.insert(env.end(), launch.env.begin(), launch.env.end());
    // Everything the child needs is made before the fork: other threads of
    // the test may hold locks the child would wait for.
    const std::string program =
        launch.unprivileged ? ProgramForNobody(launch.program) : launch.program;
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& a : launch.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ != 0) return;
    setsid();  // a session of its own: a test's signals never reach it by accident
    DefaultSignals();
    int null = open("/dev/null", O_RDWR);
    int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int console = launch.console.empty() ? -1 : open(launch.console.c_str(), O_RDWR);
    if (launch.stderr_on_console && console >= 0) err = console;
    int in = console >= 0 ? console : launch.stdin_fd >= 0 ? launch.stdin_fd : null;
    int out = console >= 0 ? console : launch.stdout_fd >= 0 ? launch.stdout_fd : null;
    int wanted[4] = {in, out, err, launch.fd3};
    for (int& fd : wanted) {
      if (fd >= 0) fd = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    }
    for (int i = 0; i < 4; ++i) {
      if (wanted[i] >= 0) dup2(wanted[i], i);
    }
    if (wanted[3] < 0) close(3);
    for (int fd = 4; fd < 1024; ++fd) close(fd);
    // Whatever the signals below leave as a core dump stays out of the node directory.
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (launch.file_size_limit != RLIM_INFINITY) {
      rlimit limit{launch.file_size_limit, launch.file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (launch.address_space_limit != RLIM_INFINITY) {
      rlimit limit{launch.address_space_limit, launch.address_space_limit};
      setrlimit(RLIMIT_AS, &limit);
    }
    if (launch.unprivileged) DropPrivileges();
    if (chdir(launch.dir.c_str()) != 0) _exit(125);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }

  std::string err_path_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool ended_ = false;
  bool timed_out_ = false;
};

// SIGTERM as "Sigterm", the real-time signals as "Sigrtmin" and "Sigrtmax".
inline std::string SignalName(int sig) {
  std::string name = sig == SIGRTMIN   ? "RTMIN"
                     : sig == SIGRTMAX ? "RTMAX"
                     : sigabbrev_np(sig) ? sigabbrev_np(sig)
                                         : std::to_string(sig);
  for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  return "Sig" + name;
}

// Waits until fn holds, checking every 5 ms; false after `patience`.
inline bool Eventually(const std::function<bool()>& fn, Clock::duration patience = 10s) {
  for (auto end = Clock::now() + patience;; std::this_thread::sleep_for(5ms)) {
    if (fn()) return true;
    if (Clock::now() > end) return false;
  }
}

// The files in a directory that a run may have left behind: any name that is
// none of `expected`.
inline std::vector<std::string> Leftovers(const std::string& dir,
                                          const std::vector<std::string>& expected) {
  std::vector<std::string> extra;
  for (const std::string& name : ListDir(dir)) {
    if (std::find(expected.begin(), expected.end(), name) == expected.end()) extra.push_back(name);
  }
  return extra;
}

}  // namespace zk::testing
