// The console's figures on a real pseudo-terminal, then the presenter and key
// decoder under Google Benchmark.
//   console_bench [--idle-seconds=N] [--keys=N] [--flushes=N] [benchmark flags]
// --idle-seconds=30 gives the figure for a 30-second key wait (default 3).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "machine/console.h"
#include "machine/keys.h"
#include "machine/machine.h"
#include "machine/presenter.h"

namespace zk {
namespace {

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

double CpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Pty {
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
      perror("posix_openpt");
      exit(1);
    }
    slave_path = ptsname(master);
  }
  ~Pty() { close(master); }
  int master;
  std::string slave_path;
};

// Reads the terminal's side as a terminal would, until told to stop; asleep
// while nothing comes, so it costs the figures nothing.
class Drainer {
 public:
  explicit Drainer(int fd) : fd_(fd) {
    if (pipe(stop_) != 0) exit(1);
    thread_ = std::thread([this] { Run(); });
  }
  ~Drainer() {
    if (write(stop_[1], "", 1) != 1) perror("write");
    thread_.join();
    close(stop_[0]);
    close(stop_[1]);
  }
  uint64_t bytes() const { return bytes_; }

 private:
  void Run() {
    char buffer[65536];
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0 || p[1].revents) return;
      ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) return;
      bytes_ += uint64_t(n);
    }
  }
  int fd_;
  int stop_[2];
  std::atomic<uint64_t> bytes_{0};
  std::thread thread_;
};

void IdleFigure(double seconds) {
  Pty pty;
  Drainer drainer(pty.master);
  ConsoleSettings settings;
  settings.device = pty.slave_path;
  Console console(settings);
  Machine machine(console);
  machine.DetectMultitasker();
  int line[2];
  if (pipe(line) != 0) return;
  machine.WatchLine(line[0]);  // a caller's line that stays silent
  int64_t start = NowNs(), end = start + int64_t(seconds * 1e9);
  double cpu = CpuSeconds();
  uint64_t passes = 0;
  while (NowNs() < end) {
    if (machine.ReadKey() == 0) machine.ReleaseTimeSlice();
    ++passes;
  }
  double used = CpuSeconds() - cpu;
  double wall = double(NowNs() - start) / 1e9;
  printf("%-44s %10.3f %%   (%.1f s, %.4f s CPU, %lu passes)\n", "CPU of a key wait (one core)",
         100 * used / wall, wall, used, (unsigned long)passes);
  close(line[0]);
  close(line[1]);
}

// Types `keys` keys into the pty at random moments inside a tick; `wait`
// blocks until a key has been read and returns it. Microseconds from the
// write to the wait's end, sorted.
template <typename Wait>
std::vector<double> KeyLatencies(int master, int keys, Wait wait) {
  std::atomic<int64_t> sent_at{0};
  std::atomic<bool> taken{true};
  std::thread typist([&] {
    std::mt19937 rng(7);
    for (int i = 0; i < keys; ++i) {
      while (!taken) std::this_thread::sleep_for(std::chrono::microseconds(200));
      // Somewhere inside a tick, so the wait is really asleep when the key comes.
      std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 40000));
      taken = false;
      sent_at = NowNs();
      if (write(master, "k", 1) != 1) return;
    }
  });
  std::vector<double> micros;
  while (int(micros.size()) < keys) {
    wait();
    micros.push_back(double(NowNs() - sent_at) / 1e3);
    taken = true;
  }
  typist.join();
  std::sort(micros.begin(), micros.end());
  return micros;
}

void PrintLatency(const char* what, const std::vector<double>& micros) {
  printf("%-44s %10.1f us  (median; p99 %.1f us, max %.1f us, %zu keys)\n", what,
         micros[micros.size() / 2], micros[micros.size() * 99 / 100], micros.back(), micros.size());
}

void LatencyFigure(int keys) {
  Pty pty;
  Drainer drainer(pty.master);
  ConsoleSettings settings;
  settings.device = pty.slave_path;
  {
    Console console(settings);
    Machine machine(console);
    machine.DetectMultitasker();
    PrintLatency("Key written into the pty to the wait's end", KeyLatencies(pty.master, keys, [&] {
                   while (machine.ReadKey() == 0) machine.ReleaseTimeSlice();
                 }));
  }
  // The same with nothing but poll and read on the terminal: what the system
  // itself takes (the pty's hand-over and the scheduler), for comparison.
  int fd = open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  termios raw;
  tcgetattr(fd, &raw);
  cfmakeraw(&raw);
  tcsetattr(fd, TCSANOW, &raw);
  PrintLatency("  the same with a bare poll and read", KeyLatencies(pty.master, keys, [&] {
                 char c;
                 for (;;) {
                   pollfd p{fd, POLLIN, 0};
                   poll(&p, 1, 55);
                   if (read(fd, &c, 1) == 1) return;
                 }
               }));
  close(fd);
}

void FlushFigure(int flushes) {
  Pty pty;
  Drainer drainer(pty.master);
  ConsoleSettings settings;
  settings.device = pty.slave_path;
  Console console(settings);
  console.Flush();
  ConsoleCounters before = console.counters();
  int64_t start = NowNs();
  for (int i = 0; i < flushes; ++i) {
    for (int row = 1; row <= kScreenRows; ++row) {
      console.screen().VideoWrite(std::string(80, char(0xB0 + (i + row) % 4)), row, 1,
                                  uint8_t(0x10 * (i % 8) + row % 16));
    }
    console.Flush();
    // A terminal that keeps up: the next change comes once this one is shown.
    while (drainer.bytes() < console.counters().bytes) std::this_thread::yield();
  }
  double per_flush_us = double(NowNs() - start) / 1e3 / flushes;
  const ConsoleCounters& after = console.counters();
  printf("%-44s %10.3f      (%.0f bytes and %.1f us a flush, shown, %d flushes)\n",
         "Writes per flush of a fully changed screen",
         double(after.writes - before.writes) / double(after.flushes - before.flushes),
         double(after.bytes - before.bytes) / double(after.flushes - before.flushes), per_flush_us,
         flushes);
}

// The presenter and the decoder on their own.
void BM_PresentFullScreenChange(benchmark::State& state) {
  Screen screen;
  Presenter presenter;
  std::string out;
  int i = 0;
  for (auto _ : state) {
    for (int row = 1; row <= kScreenRows; ++row) {
      screen.VideoWrite(std::string(80, char(0xB0 + (i + row) % 4)), row, 1, uint8_t(i + row));
    }
    out.clear();
    presenter.Present(screen, out);
    benchmark::DoNotOptimize(out.data());
    ++i;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kScreenRows * kScreenCols);
}
BENCHMARK(BM_PresentFullScreenChange);

void BM_PresentStatusRowChange(benchmark::State& state) {
  Screen screen;
  Presenter presenter;
  std::string out;
  presenter.Present(screen, out);
  int i = 0;
  for (auto _ : state) {
    screen.VideoWrite(std::to_string(i++ % 1000), 25, 75, 0x70);
    out.clear();
    presenter.Present(screen, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PresentStatusRowChange);

void BM_PresentNothingChanged(benchmark::State& state) {
  Screen screen;
  Presenter presenter;
  std::string out;
  presenter.Present(screen, out);
  for (auto _ : state) {
    out.clear();
    presenter.Present(screen, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PresentNothingChanged);

void BM_DecodeTypedKeys(benchmark::State& state) {
  const std::string typed = "Hello there\r\x1b[A\x1bOP\x1bx\xc3\xa9\x7f\x1b[21~";
  KeyDecoder decoder;
  std::deque<KeyPress> keys;
  for (auto _ : state) {
    decoder.Feed(typed, 0, keys);
    keys.clear();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(typed.size()));
}
BENCHMARK(BM_DecodeTypedKeys);

}  // namespace
}  // namespace zk

int main(int argc, char** argv) {
  double idle_seconds = 3;
  int keys = 200;
  int flushes = 2000;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--idle-seconds=", 15) == 0)
      idle_seconds = atof(argv[i] + 15);
    else if (strncmp(argv[i], "--keys=", 7) == 0)
      keys = std::max(1, atoi(argv[i] + 7));
    else if (strncmp(argv[i], "--flushes=", 10) == 0)
      flushes = std::max(1, atoi(argv[i] + 10));
    else
      rest.push_back(argv[i]);
  }
  printf("%-44s %10s\n", "Console on a pseudo-terminal", "figure");
  zk::IdleFigure(idle_seconds);
  zk::LatencyFigure(keys);
  zk::FlushFigure(flushes);
  printf("\n");
  fflush(stdout);
  int count = int(rest.size());
  benchmark::Initialize(&count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
