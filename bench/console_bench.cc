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
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "machine/console.h"
#include "machine/keys.h"
#include "machine/machine.h"
#include "machine/presenter.h"

namespace zk {
namespace {

double CpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void IdleFigure(double seconds) {
  SysopScreen screen;
  Console console(screen.settings);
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

void PrintLatency(const char* what, const std::vector<double>& micros) {
  printf("%-44s %10.1f us  (median; p99 %.1f us, max %.1f us, %zu keys)\n", what,
         micros[micros.size() / 2], micros[micros.size() * 99 / 100], micros.back(), micros.size());
}

void LatencyFigure(int keys) {
  SysopScreen screen;
  {
    Console console(screen.settings);
    Machine machine(console);
    machine.DetectMultitasker();
    PrintLatency("Key written into the pty to the wait's end",
                 KeyLatencies(screen.pty.master, keys, [&] {
                   while (machine.ReadKey() == 0) machine.ReleaseTimeSlice();
                 }));
  }
  // The same with nothing but poll and read on the terminal: what the system
  // itself takes (the pty's hand-over and the scheduler), for comparison.
  int fd = open(screen.pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  termios raw;
  tcgetattr(fd, &raw);
  cfmakeraw(&raw);
  tcsetattr(fd, TCSANOW, &raw);
  PrintLatency("  the same with a bare poll and read", KeyLatencies(screen.pty.master, keys, [&] {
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
  SysopScreen screen;
  Console console(screen.settings);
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
    while (screen.drainer.bytes() < console.counters().bytes) std::this_thread::yield();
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
