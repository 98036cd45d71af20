// What the door's output path costs on top of the local screen writer: each
// DoorPrint also sends to the line and runs the time check, which draws the
// time field. Fed the corpus art line by line, as a door prints a screen.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "doorkit/door.h"
#include "machine/sim_platform.h"
#include "serial/loopback.h"

namespace zk {
namespace {

// The corpus art split at line ends (each piece keeps its CR LF); made-up
// lines when the corpus is missing.
std::vector<std::string> ArtLines() {
  std::string bytes = CorpusArt();
  if (bytes.empty()) {
    for (int i = 0; i < 2000; ++i)
      bytes += "\x1b[1;3" + std::to_string(i % 8) + "m" + std::string(78, '\xdb') + "\r\n";
  }
  return SplitLines(bytes);
}

// A remote ANSI session with a day's allowance, so no end comes.
struct Rig {
  Rig() {
    DoorTables t;
    t.S(24) = std::string(80, ' ');
    t.S(30) = "John Doe";
    t.S(32) = "38400 Baud";
    t.S(33) = "1";
    t.S(34) = "1";
    t.S(35) = "1440";
    t.S(37) = " min. ";
    const int16_t settings[21] = {0, 55, 15,  999, 18, 72, 23, 1,  27, 1, 0,
                                  5, 1,  120, 1,   0,  0,  1,  42, 1,  1};
    for (int n = 1; n <= 20; ++n) t.N(n) = settings[n];
    int mode = 0, irq = 0;
    door.DoorStart(t, mode, 2, irq);
  }
  SimPlatform sim{18 * 36000};
  Machine machine{sim};
  std::shared_ptr<LoopbackLine> line = std::make_shared<LoopbackLine>();
  SerialPort port{LoopbackDrivers(line)};
  Door door{machine, port};
};

void BM_DoorPrintArtLines(benchmark::State& state) {
  const std::vector<std::string> lines = ArtLines();
  Rig rig;
  size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& line : lines) rig.door.DoorPrint(line);
    rig.line->sent.clear();
    for (const std::string& line : lines) bytes += line.size();
  }
  state.SetBytesProcessed(int64_t(bytes));
  state.SetItemsProcessed(int64_t(state.iterations() * lines.size()));
}
BENCHMARK(BM_DoorPrintArtLines);

// The writer alone on the same lines, for the difference.
void BM_WriterArtLines(benchmark::State& state) {
  const std::vector<std::string> lines = ArtLines();
  Rig rig;
  size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& line : lines) rig.door.writer().DoorLocalWrite(line);
    for (const std::string& line : lines) bytes += line.size();
  }
  state.SetBytesProcessed(int64_t(bytes));
  state.SetItemsProcessed(int64_t(state.iterations() * lines.size()));
}
BENCHMARK(BM_WriterArtLines);

// The time check that follows every print.
void BM_TimeCheck(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) rig.door.DoorUpdateStatus(0);
}
BENCHMARK(BM_TimeCheck);

void BM_SetColorAnsi(benchmark::State& state) {
  Rig rig;
  int i = 0;
  for (auto _ : state) {
    rig.door.DoorSetColor(i & 15, (i >> 4) & 7);
    if (++i == 128) {
      i = 0;
      rig.line->sent.clear();
    }
  }
}
BENCHMARK(BM_SetColorAnsi);

}  // namespace
}  // namespace zk

BENCHMARK_MAIN();
