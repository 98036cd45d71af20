// The time a logon door adds on the socket a BBS hands over: ZK120LI started
// as WWIV's LOGON_CMD starts it, against an empty program started the same
// way, turn about. The BBS is a WWIV tree of 4 nodes (ZK_WWIV, the guide's
// setting) with the caller on node 2 and callers on nodes 1 and 3, so each
// logon posts two instance messages. The door gets the door32.sys WWIV
// wrote (comm type 0, the socket on descriptor 4, LF line ends), the caller's
// socket on that descriptor (a socket pair whose far end is read meanwhile),
// standard input and output on /dev/null (WWIV's daemon's, not the
// caller's), every signal at its default disposition. Each run is timed from
// the fork to the reaped child.
//   logon_socket_bench [--runs=N] [--work=DIR] [--program=PATH] [--tsv=FILE]
// WWIV itself looks whether its door has ended only once a second (after ten
// waits of 100 ms on the caller's socket), which no door can shorten: the
// figure is the door's own share of that second.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "wwiv/instance_record.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using zk::NowNs;
using zk::Fail;
using zk::ReadAll;
using zk::WriteAll;
using zk::testing::InstanceRecord;

constexpr int kSocketFd = 4;  // the handle WWIV's door32.sys names

// One run: milliseconds from the fork to the reaped child; *sent is what
// the caller's end of the socket got.
double RunOnce(const std::vector<char*>& argv, const std::vector<char*>& envp,
               const fs::path& log, uint64_t* sent) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) Fail("socketpair");
  const int64_t start = NowNs();
  pid_t pid = fork();
  if (pid < 0) Fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    int null = open("/dev/null", O_RDWR);
    int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (null < 0 || err < 0) _exit(126);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err, 2);
    dup2(pair[0], kSocketFd);  // without FD_CLOEXEC: the door's socket
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(pair[0]);
  int status = 0;
  {
    zk::Drainer caller(pair[1]);  // the caller's terminal reads what comes
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    *sent = caller.bytes();
  }
  const int64_t end = NowNs();
  char rest[256];
  for (ssize_t n; (n = recv(pair[1], rest, sizeof rest, MSG_DONTWAIT)) > 0;) *sent += uint64_t(n);
  close(pair[1]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Fail(std::string(argv[0]) + " failed (status " + std::to_string(status) + "): " +
         ReadAll(log));
  }
  return double(end - start) / 1e6;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 100;
  fs::path work = fs::path(ZK_BINARY_DIR) / "logon-socket";
  std::string program = (fs::path(ZK_BINARY_DIR) / "ZK120LI").string();
  std::string tsv;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--runs=", 0) == 0) {
      runs = std::max(1, std::atoi(arg.c_str() + 7));
    } else if (arg.rfind("--work=", 0) == 0) {
      work = arg.substr(7);
    } else if (arg.rfind("--program=", 0) == 0) {
      program = fs::absolute(arg.substr(10)).string();
    } else if (arg.rfind("--tsv=", 0) == 0) {
      tsv = arg.substr(6);
    } else {
      std::fprintf(stderr,
                   "usage: logon_socket_bench [--runs=N] [--work=DIR] [--program=PATH] "
                   "[--tsv=FILE]\n");
      return 2;
    }
  }
  const fs::path source = ZK_SOURCE_DIR;
  const std::string empty = (fs::path(ZK_BINARY_DIR) / "bench/ref_empty").string();
  work = fs::absolute(work);
  const fs::path door = work / "door", bbs = work / "wwiv";
  fs::remove_all(work);
  fs::create_directories(door);
  fs::create_directories(bbs / "data");
  fs::copy_file(source / "tests/data/wwiv/config.json", bbs / "config.json");
  WriteAll(bbs / "data/instance.dat", std::string(100, '\0') + InstanceRecord(1, 3, 3, 1) +
                                          InstanceRecord(2, 2, 1, 2) + InstanceRecord(3, 5, 1, 3) +
                                          InstanceRecord(4, 0, 0, 4));
  for (int n = 1; n <= 4; ++n) {
    fs::create_directories(bbs / "e" / std::to_string(n) / "scratch");
    fs::create_directories(bbs / "e" / std::to_string(n) / "temp");
  }
  const fs::path drop = bbs / "e/2/temp/door32.sys";
  fs::copy_file(source / "tests/data/wwiv/e2-temp/door32.sys", drop);
  fs::copy_file(source / "examples/ZARNIKT.ANS", door / "ZARNIKT.ANS");
  fs::copy_file(source / "examples/ZARNIKT.ASC", door / "ZARNIKT.ASC");
  WriteAll(door / "ZK.CFG", (work / "unused").string() + "\r\n4\r\n");
  if (chdir(door.c_str()) != 0) Fail("cannot enter " + door.string());

  // The BBS's environment, less any ZK_ setting of ours, with ZK_WWIV.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "ZK_", 3) != 0) env.push_back(*e);
  }
  env.push_back("ZK_WWIV=" + bbs.string());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> door_args = {program, drop.string()};
  std::vector<std::string> empty_args = {empty, drop.string()};
  auto pointers = [](std::vector<std::string>& args) {
    std::vector<char*> p;
    for (std::string& a : args) p.push_back(a.data());
    p.push_back(nullptr);
    return p;
  };
  const std::vector<char*> door_argv = pointers(door_args), empty_argv = pointers(empty_args);

  std::vector<double> door_ms, empty_ms;
  for (int run = 0; run < runs; ++run) {
    uint64_t sent = 0;
    empty_ms.push_back(RunOnce(empty_argv, envp, work / "empty.log", &sent));
    door_ms.push_back(RunOnce(door_argv, envp, work / "door.log", &sent));
    if (sent == 0) Fail(program + " sent the caller nothing: it did not use the socket");
    // Nodes 1 and 3 got the logon, each once; WWIV's reader takes them.
    for (int n : {1, 3}) {
      const fs::path scratch = bbs / "e" / std::to_string(n) / "scratch";
      int messages = 0;
      for (const auto& entry : fs::directory_iterator(scratch)) {
        ++messages;
        fs::remove(entry.path());
      }
      if (messages != 1) Fail("node " + std::to_string(n) + " got " + std::to_string(messages));
    }
    // Each run is a call of its own: the note the door kept of this one goes,
    // as after its logoff, so that the next run is not taken for the same
    // call again (whose logon is never posted twice).
    fs::remove(door / "WWIVCALL.2");
  }
  const double door_median = Percentile(door_ms, 0.5), empty_median = Percentile(empty_ms, 0.5);
  std::printf("A logon door on the caller's socket (WWIV's door32.sys, descriptor %d), %d runs "
              "each, turn about\n\n",
              kSocketFd, runs);
  std::printf("%-14s %9s %9s %9s\n", "program", "median ms", "p10 ms", "p90 ms");
  std::printf("%-14s %9.3f %9.3f %9.3f\n", "ZK120LI", door_median, Percentile(door_ms, 0.1),
              Percentile(door_ms, 0.9));
  std::printf("%-14s %9.3f %9.3f %9.3f\n", "empty program", empty_median,
              Percentile(empty_ms, 0.1), Percentile(empty_ms, 0.9));
  std::printf("\nthe door adds %.3f ms (median) to a logon; WWIV looks for its end once a second\n",
              door_median - empty_median);
  if (!tsv.empty()) {
    WriteAll(tsv, "program\tmedian_ms\tp10_ms\tp90_ms\nzarnik\t" + std::to_string(door_median) +
                      "\t" + std::to_string(Percentile(door_ms, 0.1)) + "\t" +
                      std::to_string(Percentile(door_ms, 0.9)) + "\nempty\t" +
                      std::to_string(empty_median) + "\t" +
                      std::to_string(Percentile(empty_ms, 0.1)) + "\t" +
                      std::to_string(Percentile(empty_ms, 0.9)) + "\n");
  }
  fs::remove_all(work);
  return 0;
}
