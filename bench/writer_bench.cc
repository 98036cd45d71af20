// Throughput of the local screen writer against libvterm and libtsm, each fed
// the same bytes in the same 4 KiB writes into an 80 x 25 screen, and against
// a plain copy of the bytes. Three inputs: the BBS art of the corpus, dense
// colour changes, and cursor-positioning heavy text. After the Google
// Benchmark output a table gives MB/s and the ratio to the faster library.
#include <benchmark/benchmark.h>
#include <libtsm.h>
#include <vterm.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "doorkit/local_writer.h"
#include "machine/screen.h"

namespace zk {
namespace {

constexpr size_t kChunk = 4096;

// All files of the art corpus, in name order; art of our own when it is missing.
std::string Art() {
  std::string bytes = CorpusArt();
  if (!bytes.empty()) return bytes;

  std::mt19937 random(1);
  while (bytes.size() < 256 * 1024) {
    bytes +=
        "\x1b[0;1;3" + std::to_string(random() % 8) + ";4" + std::to_string(random() % 8) + "m";
    for (int i = 0; i < 79; ++i) {
      bytes += char("\xb0\xb1\xb2\xdb\xdc\xdf  "[random() % 8]);
      if (random() % 9 == 0) bytes += "\x1b[" + std::to_string(random() % 5 + 1) + "C";
    }
    bytes += "\r\n";
  }
  return bytes;
}

// A colour change before nearly every character.
std::string DenseColour() {
  std::mt19937 random(2);
  std::string bytes;
  while (bytes.size() < 256 * 1024) {
    bytes += "\x1b[" + std::to_string(random() % 2) + ";3" + std::to_string(random() % 8) + ";4" +
             std::to_string(random() % 8) + "m" + char('A' + random() % 26);
    if (random() % 80 == 0) bytes += "\r\n";
  }
  return bytes;
}

// A short word at a fresh position every time.
std::string CursorHeavy() {
  std::mt19937 random(3);
  std::string bytes;
  while (bytes.size() < 256 * 1024) {
    bytes += "\x1b[" + std::to_string(random() % 23 + 1) + ";" + std::to_string(random() % 75 + 1) +
             "H" + "word";
    if (random() % 4 == 0) bytes += "\x1b[" + std::to_string(random() % 5 + 1) + "A";
    if (random() % 4 == 0) bytes += "\x1b[K";
  }
  return bytes;
}

const std::map<std::string, std::string>& Inputs() {
  static const auto* inputs = new std::map<std::string, std::string>{
      {"art", Art()}, {"colour", DenseColour()}, {"cursor", CursorHeavy()}};
  return *inputs;
}

template <typename Write>
void FeedInChunks(benchmark::State& state, const std::string& bytes, Write write) {
  for (auto _ : state) {
    for (size_t at = 0; at < bytes.size(); at += kChunk) {
      write(bytes.data() + at, std::min(kChunk, bytes.size() - at));
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void Zarnik(benchmark::State& state, const std::string* bytes) {
  Screen screen;
  LocalScreenWriter writer(screen);
  writer.set_avatar_switch(true);
  FeedInChunks(state, *bytes,
               [&](const char* p, size_t n) { writer.DoorLocalWrite(std::string_view(p, n)); });
  benchmark::DoNotOptimize(screen.cells().data());
}

void Libvterm(benchmark::State& state, const std::string* bytes) {
  VTerm* vt = vterm_new(kScreenRows, kScreenCols);
  vterm_set_utf8(vt, 0);
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_reset(screen, 1);
  FeedInChunks(state, *bytes, [&](const char* p, size_t n) { vterm_input_write(vt, p, n); });
  vterm_free(vt);
}

void Libtsm(benchmark::State& state, const std::string* bytes) {
  tsm_screen* screen = nullptr;
  tsm_vte* vte = nullptr;
  if (tsm_screen_new(&screen, nullptr, nullptr) != 0 ||
      tsm_screen_resize(screen, kScreenCols, kScreenRows) != 0 ||
      tsm_vte_new(
          &vte, screen, [](tsm_vte*, const char*, size_t, void*) {}, nullptr, nullptr, nullptr) !=
          0) {
    state.SkipWithError("libtsm would not start");
    return;
  }
  FeedInChunks(state, *bytes, [&](const char* p, size_t n) { tsm_vte_input(vte, p, n); });
  tsm_vte_unref(vte);
  tsm_screen_unref(screen);
}

void Copy(benchmark::State& state, const std::string* bytes) {
  static char sink[kChunk];
  FeedInChunks(state, *bytes, [&](const char* p, size_t n) {
    std::memcpy(sink, p, n);
    benchmark::ClobberMemory();
  });
}

// Keeps each run's rate, by benchmark name, for the table.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end() && !run.error_occurred) {
        rates[run.benchmark_name()] = it->second.value / 1e6;
      }
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace
}  // namespace zk

int main(int argc, char** argv) {
  using namespace zk;
  const char* engines[] = {"zarnik", "libvterm", "libtsm", "memcpy"};
  void (*functions[])(benchmark::State&, const std::string*) = {Zarnik, Libvterm, Libtsm, Copy};
  for (const auto& [input, bytes] : Inputs()) {
    for (int e = 0; e < 4; ++e) {
      benchmark::RegisterBenchmark((std::string(engines[e]) + "/" + input).c_str(), functions[e],
                                   &bytes);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  auto rate = [&](const std::string& name) {
    auto it = reporter.rates.find(name);
    return it == reporter.rates.end() ? 0.0 : it->second;
  };
  std::printf("\n%-8s %9s %10s %10s %10s %10s %12s\n", "input", "bytes", "zarnik", "libvterm",
              "libtsm", "memcpy", "vs faster");
  std::printf("%-8s %9s %10s %10s %10s %10s %12s\n", "", "", "MB/s", "MB/s", "MB/s", "MB/s", "lib");
  for (const auto& [input, bytes] : Inputs()) {
    double z = rate("zarnik/" + input), v = rate("libvterm/" + input);
    double t = rate("libtsm/" + input), m = rate("memcpy/" + input);
    double faster = std::max(v, t);
    if (z == 0 && v == 0 && t == 0 && m == 0) continue;  // filtered out
    std::printf("%-8s %9zu %10.1f %10.1f %10.1f %10.0f %11.1fx\n", input.c_str(), bytes.size(), z,
                v, t, m, faster > 0 ? z / faster : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
