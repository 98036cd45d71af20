// The built logon program at its configuration prompt, a sysop at a pty and
// a caller on a raw telnet socket (TCP over loopback) who sends nothing but
// telnet commands as fast as the line takes them. Measured per storm: the
// door's CPU from its start until the BBS hangs up N seconds after the prompt
// showed (user and system time of the whole process, as wait4 reports it),
// its peak resident memory, and how long the SIGHUP takes to end it. The
// quiet line is the reference.
//   telnet_storm_bench [--seconds=N]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/bench_support.h"
#include "serial/line_test_support.h"

namespace zk {
namespace {

using testing::CommandStorm;
using testing::TcpPair;

struct Figures {
  double cpu_percent = 0;
  double peak_mb = 0;
  double hangup_ms = 0;
  bool ok = false;
};

void Write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

Figures Measure(const std::string* opening, const std::string& command, int seconds) {
  Figures figures;
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("zk-storm-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  Write(dir / "DORINFO1.DEF",
        "MY BBS\r\nSYSOP\r\nNAME\r\nCOM1\r\n38400 BAUD,N,8,1\r\n0\r\nJOHN\r\nDOE\r\nTOWN\r\n1\r\n"
        "100\r\n60\r\n");
  Pty console;
  std::atomic<bool> stop{false};
  std::string shown;
  std::mutex mutex;
  std::thread drain([&] {
    char buffer[4096];
    while (!stop) {
      pollfd p = {console.master, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      ssize_t n = read(console.master, buffer, sizeof buffer);
      if (n <= 0) continue;
      std::lock_guard lock(mutex);
      shown.append(buffer, size_t(n));
    }
  });
  TcpPair line;
  std::unique_ptr<CommandStorm> storm;
  if (opening) storm = std::make_unique<CommandStorm>(line.peer, *opening, command, "");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const std::string program = ZK_BINARY_DIR "/ZK120LI";
  const std::string drop = (dir / "DORINFO1.DEF").string();
  const int64_t start = NowNs();  // the whole run is measured, start-up included
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    int tty = open(console.slave_path.c_str(), O_RDWR);
    dup2(tty, 0);
    dup2(tty, 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    dup2(line.door, 3);
    for (int fd = 4; fd < 1024; ++fd) close(fd);
    if (chdir(dir.c_str()) != 0) _exit(125);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(drop.c_str()), nullptr};
    char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), const_cast<char*>("HOME=/tmp"),
                    const_cast<char*>("TERM=xterm"),         const_cast<char*>("ZK_FOSSIL=fd:3"),
                    const_cast<char*>("ZK_TELNET=1"),        nullptr};
    execve(argv[0], argv, envp);
    _exit(127);
  }
  bool prompted = false;
  for (int i = 0; i < 1000 && !prompted; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lock(mutex);
    prompted = shown.find("Path To Semaphore Directory: ") != std::string::npos;
  }
  if (prompted) std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const int64_t hangup = NowNs();
  kill(pid, SIGHUP);
  int status = 0;
  rusage usage{};
  for (int i = 0; i < 1000 && wait4(pid, &status, WNOHANG, &usage) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const int64_t ended = NowNs();
  if (waitpid(pid, &status, WNOHANG) == 0) {  // still there: it ignored the hang-up
    kill(pid, SIGKILL);
    wait4(pid, &status, 0, &usage);
  }
  auto seconds_of = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  figures.cpu_percent = 100.0 * (seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime)) /
                        (double(hangup - start) / 1e9);
  figures.peak_mb = double(usage.ru_maxrss) / 1024.0;
  figures.hangup_ms = double(ended - hangup) / 1e6;
  figures.ok = prompted && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  storm.reset();
  stop = true;
  drain.join();
  std::filesystem::remove_all(dir);
  return figures;
}

}  // namespace
}  // namespace zk

int main(int argc, char** argv) {
  int seconds = 5;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--seconds=", 0) == 0) seconds = std::max(1, std::atoi(arg.c_str() + 10));
  }
  struct Storm {
    const char* name;
    std::unique_ptr<std::string> opening;
    std::string command;
  };
  Storm storms[] = {
      {"quiet line", nullptr, ""},
      {"IAC NOP storm", std::make_unique<std::string>(), "\xff\xf1"},
      {"open subnegotiation", std::make_unique<std::string>("\xff\xfa\x18"), "xxxxxxxx"},
  };
  std::printf("%-22s %14s %12s %14s\n", "caller sends", "CPU (% core)", "peak RSS MB",
              "SIGHUP to end");
  bool all_ok = true;
  for (const Storm& storm : storms) {
    zk::Figures f = zk::Measure(storm.opening.get(), storm.command, seconds);
    all_ok = all_ok && f.ok;
    std::printf("%-22s %14.3f %12.1f %11.1f ms%s\n", storm.name, f.cpu_percent, f.peak_mb,
                f.hangup_ms, f.ok ? "" : "  (did not end as a lost carrier)");
  }
  return all_ok ? 0 : 1;
}
