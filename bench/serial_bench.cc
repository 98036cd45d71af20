// Throughput of the drivers' send against a plain blocking write loop on the
// same kind of line: a pty (the UART driver on a null-modem pty) and a socket
// pair (the BBS-connection driver), with a reader draining the far end.
// The payload is the BBS art, cut into sends of a fixed size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "serial/connection_driver.h"
#include "serial/uart_driver.h"

namespace zk {
namespace {

// The art, padded with text of our own to at least a megabyte.
std::string Payload() {
  std::string bytes = CorpusArt();
  while (bytes.size() < (1 << 20)) bytes += "\x1b[1;33mZarnik \x1b[0mflood text\r\n";
  return bytes;
}

const std::string& Data() {
  static const std::string data = Payload();
  return data;
}

// Reads the far end as fast as it comes until stopped.
class Drain {
 public:
  explicit Drain(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~Drain() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Run() {
    std::unique_ptr<char[]> buffer(new char[1 << 16]);
    while (!stop_) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      if (read(fd_, buffer.get(), 1 << 16) <= 0) break;
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Line {
  int writer = -1;     // the door's end, for the plain loop
  int far_end = -1;    // the reader's end
  std::string device;  // the pty slave, for the UART driver
  ~Line() {
    if (writer >= 0) close(writer);
    if (far_end >= 0) close(far_end);
  }
};

std::unique_ptr<Line> PtyLine() {
  auto line = std::make_unique<Line>();
  line->far_end = posix_openpt(O_RDWR | O_NOCTTY);
  grantpt(line->far_end);
  unlockpt(line->far_end);
  line->device = ptsname(line->far_end);
  line->writer = open(line->device.c_str(), O_RDWR | O_NOCTTY);
  termios t;
  tcgetattr(line->writer, &t);
  cfmakeraw(&t);  // the plain loop gets the same raw line the driver makes
  tcsetattr(line->writer, TCSANOW, &t);
  return line;
}

std::unique_ptr<Line> SocketLine() {
  auto line = std::make_unique<Line>();
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  line->writer = fds[0];
  line->far_end = fds[1];
  return line;
}

void PlainWrite(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t w = write(fd, bytes.data(), bytes.size());
    if (w <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(w));
  }
}

// How the door's end sends: a plain blocking write loop, or a driver.
enum class Way { kWrite, kDriver, kTelnet };
const char* const kWayNames[] = {"write", "driver", "telnet"};

// A line with its sender: the UART driver on a pty, the connection driver
// on a socket pair.
struct Rig {
  std::unique_ptr<Line> line;
  std::unique_ptr<SerialDriver> driver;

  Rig(bool pty, Way way) : line(pty ? PtyLine() : SocketLine()) {
    LineSettings settings;
    settings.com_devices[0] = line->device;
    settings.connection_in = settings.connection_out = line->writer;
    settings.telnet = way == Way::kTelnet;
    if (way != Way::kWrite) {
      if (pty) {
        driver = std::make_unique<UartDriver>(settings);
      } else {
        driver = std::make_unique<ConnectionDriver>(settings);
      }
      int irq = 0;
      driver->Open(1, irq, 0, 0, 0, 2);
    }
  }
  void Send(std::string_view bytes) {
    if (driver) {
      driver->Send(bytes, 1);
    } else {
      PlainWrite(line->writer, bytes);
    }
  }
  bool Lost() { return driver && driver->CarrierLost(); }
};

void Throughput(benchmark::State& state, bool pty, Way way) {
  Rig rig(pty, way);
  const std::string& data = Data();
  size_t chunk = static_cast<size_t>(state.range(0));
  size_t at = 0;
  Drain drain(rig.line->far_end);
  for (auto _ : state) {
    if (at + chunk > data.size()) at = 0;
    rig.Send(std::string_view(data).substr(at, chunk));
    at += chunk;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk));
  if (rig.Lost()) state.SkipWithError("the line was lost");
}

// Seconds from the first send until the far end has read `total` bytes of
// payload (more on the wire with telnet's doubled 255s).
double RoundSeconds(bool pty, Way way, size_t chunk, size_t total) {
  Rig rig(pty, way);
  std::string_view data = Data();
  std::vector<std::string_view> sends;
  size_t wire = 0;
  for (size_t at = 0; sends.size() * chunk < total; at += chunk) {
    if (at + chunk > data.size()) at = 0;
    sends.push_back(data.substr(at, chunk));
    std::string escaped;
    if (way == Way::kTelnet) TelnetEscape(sends.back(), escaped);
    wire += way == Way::kTelnet ? escaped.size() : chunk;
  }
  auto start = std::chrono::steady_clock::now();
  std::thread reader([&] {
    std::unique_ptr<char[]> buffer(new char[1 << 16]);
    for (size_t got = 0; got < wire;) {
      ssize_t r = read(rig.line->far_end, buffer.get(), 1 << 16);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
  });
  for (std::string_view send : sends) rig.Send(send);
  reader.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Plain and driver rounds taken turn about, so that the load of the machine
// falls on both alike; the ratio is of the median rounds.
void PrintRatios(const std::vector<int>& chunks) {
  constexpr int kRounds = 9;
  std::printf("\nsend through the driver against a plain write loop, %d rounds each\n", kRounds);
  std::printf("%-22s %10s %11s %6s\n", "line/driver/send size", "write MB/s", "driver MB/s",
              "ratio");
  for (bool pty : {true, false}) {
    for (Way way : {Way::kDriver, Way::kTelnet}) {
      if (pty && way == Way::kTelnet) continue;
      for (int chunk : chunks) {
        size_t total = chunk < 1024 ? (2 << 20) : (16 << 20);
        std::vector<double> plain, ours;
        for (int round = 0; round < kRounds; ++round) {
          plain.push_back(RoundSeconds(pty, Way::kWrite, chunk, total));
          ours.push_back(RoundSeconds(pty, way, chunk, total));
        }
        double plain_rate = total / Median(plain) / 1e6;
        double our_rate = total / Median(ours) / 1e6;
        std::string label = std::string(pty ? "pty/uart/" : "socket/") +
                            (pty ? "" : std::string(kWayNames[static_cast<int>(way)]) + "/") +
                            std::to_string(chunk);
        std::printf("%-22s %10.1f %11.1f %5.0f%%\n", label.c_str(), plain_rate, our_rate,
                    100.0 * our_rate / plain_rate);
      }
    }
  }
}

}  // namespace
}  // namespace zk

int main(int argc, char** argv) {
  using namespace zk;
  const std::vector<int> chunks = {80, 4096, 65536};
  for (bool pty : {true, false}) {
    for (Way way : {Way::kWrite, Way::kDriver, Way::kTelnet}) {
      if (pty && way == Way::kTelnet) continue;
      std::string name = std::string(pty ? "pty/" : "socket/") + kWayNames[static_cast<int>(way)];
      for (int chunk : chunks) {
        benchmark::RegisterBenchmark(name.c_str(), Throughput, pty, way)
            ->Arg(chunk)
            ->UseRealTime()
            ->MinTime(0.2);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::RunSpecifiedBenchmarks() == 0) return 0;  // a filter that ran nothing
  PrintRatios(chunks);
  benchmark::Shutdown();
  return 0;
}
