// The hang-up window at start-up: how often ZK120LO loses the logoff of a
// caller whose BBS sends SIGHUP a moment after it started the door. Each run
// is a logoff on node 1 of a BBS of 3 nodes, the caller's socket handed over
// on descriptor 3 (DOOR32.SYS, comm type 2), standard input and output on
// /dev/null, every signal at its default disposition, as a BBS starts it.
// SIGHUP is sent DELAY microseconds after the exec (the moment the kernel
// closed the child's close-on-exec pipe); a run is lost when the process
// ends by the signal or nodes 2 and 3 do not both hold one alert.
// The last line gives the window: the longest delay at which a logoff was
// still lost, and the first at which at most half were.
//   hangup_window_bench [--delays=0,100,...,1500] [--runs=N] [--work=DIR] [--program=PATH]
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/bench_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using zk::NowNs;
using zk::Fail;
using zk::WriteAll;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sleeps until `until` on the monotonic clock (a high-resolution timer: tens
// of microseconds late at most), leaving the processor to the child; a spin
// would keep it from running on a busy machine and measure the scheduler.
void SleepUntil(int64_t until) {
  timespec ts{time_t(until / 1'000'000'000), long(until % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

enum class Outcome { kPosted, kKilled, kNotPosted };

Outcome RunOnce(const std::vector<char*>& argv, const std::vector<char*>& envp, int delay_us,
                const fs::path& sem) {
  fs::remove(sem / "NODE2.RA");
  fs::remove(sem / "NODE3.RA");
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) Fail("socketpair");
  int exec_pipe[2];
  if (pipe2(exec_pipe, O_CLOEXEC) != 0) Fail("pipe");
  sigset_t none;
  sigemptyset(&none);
  pid_t pid = fork();
  if (pid < 0) Fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    dup2(pair[0], 3);  // without FD_CLOEXEC: the door's descriptor 3
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(pair[0]);
  close(exec_pipe[1]);
  char byte;
  while (read(exec_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  const int64_t exec_done = NowNs();  // end of file: the exec has happened
  close(exec_pipe[0]);
  SleepUntil(exec_done + int64_t(delay_us) * 1000);
  kill(pid, SIGHUP);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  close(pair[1]);
  if (WIFSIGNALED(status)) return Outcome::kKilled;
  const std::string two = ReadAll(sem / "NODE2.RA"), three = ReadAll(sem / "NODE3.RA");
  if (two.empty() || two != three || two.find("logged off Node 1") == std::string::npos) {
    return Outcome::kNotPosted;
  }
  return Outcome::kPosted;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> delays;
  for (int d = 0; d <= 1500; d += 100) delays.push_back(d);
  int runs = 30;
  fs::path work = fs::path(ZK_BINARY_DIR) / "hangup-window";
  std::string program = (fs::path(ZK_BINARY_DIR) / "ZK120LO").string();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--delays=", 0) == 0) {
      delays.clear();
      for (size_t at = 9; at < arg.size();) {
        size_t comma = arg.find(',', at);
        if (comma == std::string::npos) comma = arg.size();
        delays.push_back(std::max(0, std::atoi(arg.substr(at, comma - at).c_str())));
        at = comma + 1;
      }
      if (delays.empty()) Fail("--delays names no delay");
    } else if (arg.rfind("--runs=", 0) == 0) {
      runs = std::max(1, std::atoi(arg.c_str() + 7));
    } else if (arg.rfind("--work=", 0) == 0) {
      work = arg.substr(7);
    } else if (arg.rfind("--program=", 0) == 0) {
      program = fs::absolute(arg.substr(10)).string();
    } else {
      std::fprintf(stderr,
                   "usage: hangup_window_bench [--delays=0,50,...] [--runs=N] [--work=DIR] "
                   "[--program=PATH]\n");
      return 2;
    }
  }
  const fs::path source = ZK_SOURCE_DIR;
  work = fs::absolute(work);
  const fs::path door = work / "door", sem = work / "sem";
  fs::remove_all(work);
  fs::create_directories(door);
  fs::create_directories(sem);
  fs::copy_file(source / "examples/ZARNIKT.ANS", door / "ZARNIKT.ANS");
  fs::copy_file(source / "examples/ZARNIKT.ASC", door / "ZARNIKT.ASC");
  WriteAll(door / "ZK.CFG", sem.string() + "\r\n3\r\n");
  WriteAll(door / "DOOR32.SYS",
           "2\r\n3\r\n38400\r\nMy BBS\r\n7\r\nJade Willows\r\nJade\r\n50\r\n60\r\n1\r\n1\r\n");
  if (chdir(door.c_str()) != 0) Fail("cannot enter " + door.string());

  // The BBS's environment, less any ZK_ setting and any terminal of ours.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "ZK_", 3) != 0) env.push_back(*e);
  }
  std::vector<std::string> args = {program, (door / "DOOR32.SYS").string()};
  std::vector<char*> argv_c, envp_c;
  for (std::string& a : args) argv_c.push_back(a.data());
  argv_c.push_back(nullptr);
  for (std::string& e : env) envp_c.push_back(e.data());
  envp_c.push_back(nullptr);

  std::printf("SIGHUP after the start of %s: logoffs lost of %d runs at each delay\n\n",
              program.c_str(), runs);
  std::printf("%9s %8s %8s %8s\n", "delay us", "killed", "unposted", "lost");
  int lost_total = 0, total = 0, last_loss = -1, half = -1;
  for (int delay : delays) {
    int killed = 0, unposted = 0;
    for (int run = 0; run < runs; ++run) {
      Outcome o = RunOnce(argv_c, envp_c, delay, sem);
      killed += o == Outcome::kKilled;
      unposted += o == Outcome::kNotPosted;
    }
    std::printf("%9d %8d %8d %5d/%d\n", delay, killed, unposted, killed + unposted, runs);
    lost_total += killed + unposted;
    total += runs;
    if (killed + unposted > 0) last_loss = delay;
    if (half < 0 && 2 * (killed + unposted) <= runs) half = delay;
  }
  std::printf("\nlost %d of %d logoffs\n", lost_total, total);
  // No loss at all: "-"; more than half lost even at the longest delay: ">" it.
  const std::string last_text = last_loss < 0 ? "-" : std::to_string(last_loss);
  const std::string half_text = half < 0 ? ">" + std::to_string(delays.back()) : std::to_string(half);
  std::printf("window: last loss at %s us, at most half lost from %s us\n", last_text.c_str(),
              half_text.c_str());
  fs::remove_all(work);
  return 0;
}
