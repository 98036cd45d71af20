// A whole door session on real lines: the real console on a pseudo-terminal
// as the sysop's screen, and the caller on one of three lines a BBS hands
// over: a serial device (a pty as a null-modem cable, the UART driver), the
// BBS's pseudo-terminal and the BBS's socket (both the connection driver).
// Far ends are read by threads of their own, so the door's thread is alone
// in what is counted.
//   key wait   CPU of the door's thread in DoorWaitKey while the caller is
//              silent, and the time from a key written at the far end to
//              the wait's end
//   output     DoorPrint of the corpus art line by line: bytes a second to
//              the caller and the local screen, and write calls of the
//              door's thread per DoorPrint (/proc/thread-self/io)
//   whole_run_session_bench [--lines=pty,socket,serial] [--wait-seconds=S]
//       [--keys=N] [--output-passes=N] [--only=wait,latency,output]
//       [--no-compare] [--tsv=FILE]
// --no-compare leaves out the plain write loop of the output figure, so that
// strace -c (without -f: the door's thread alone) counts the door's calls only.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "alert/program.h"
#include "bench/bench_support.h"
#include "doorkit/door.h"
#include "machine/console.h"
#include "machine/machine.h"
#include "serial/system_drivers.h"

namespace zk {
namespace {

double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// write(2) and read(2) calls of this thread so far, as the kernel counts them.
struct IoCalls {
  uint64_t reads = 0, writes = 0;
};
IoCalls ThreadIoCalls() {
  std::ifstream in("/proc/thread-self/io");
  IoCalls calls;
  std::string key;
  uint64_t value;
  while (in >> key >> value) {
    if (key == "syscr:") calls.reads = value;
    if (key == "syscw:") calls.writes = value;
  }
  return calls;
}

enum class LineKind { kBbsPty, kSocket, kSerial };

const char* LineName(LineKind kind) {
  switch (kind) {
    case LineKind::kBbsPty:
      return "pty";
    case LineKind::kSocket:
      return "socket";
    case LineKind::kSerial:
      return "serial";
  }
  return "";
}

const char* LineLabel(LineKind kind) {
  switch (kind) {
    case LineKind::kBbsPty:
      return "caller on the BBS's pty";
    case LineKind::kSocket:
      return "caller on the BBS's socket";
    case LineKind::kSerial:
      return "caller on a serial device (pty)";
  }
  return "";
}

// The caller's line: the door's end and the far end, read by a thread.
class CallerLine {
 public:
  explicit CallerLine(LineKind kind) : kind_(kind) {
    if (kind == LineKind::kSocket) {
      int fds[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) Fail("socketpair");
      door_end_ = fds[0];
      far_end_ = fds[1];
    } else {
      pty_ = std::make_unique<Pty>();
      far_end_ = pty_->master;
      // A serial device is opened by the door's driver itself.
      if (kind == LineKind::kBbsPty) door_end_ = OpenRaw();
    }
    drain_ = std::make_unique<Drainer>(far_end_);
  }
  ~CallerLine() {
    drain_.reset();
    if (door_end_ >= 0) close(door_end_);
    if (kind_ == LineKind::kSocket) close(far_end_);
  }
  // The pty's door end, opened once more and made raw as the drivers make it.
  int OpenRaw() const {
    int fd = open(pty_->slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t;
    if (fd < 0 || tcgetattr(fd, &t) != 0) Fail("cannot open " + pty_->slave_path);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
  }
  LineKind kind() const { return kind_; }
  int door_end() const { return door_end_; }
  int far_end() const { return far_end_; }
  const std::string& device() const { return pty_->slave_path; }
  uint64_t drained() const { return drain_->bytes(); }

 private:
  LineKind kind_;
  std::unique_ptr<Pty> pty_;
  int door_end_ = -1;
  int far_end_ = -1;
  std::unique_ptr<Drainer> drain_;
};

// An open remote ANSI session with a day's allowance, the sysop watching.
class Session {
 public:
  explicit Session(LineKind kind) : line_(kind) {
    LineSettings settings;
    const bool fossil = kind != LineKind::kSerial;
    if (fossil) {
      settings.connection_in = settings.connection_out = line_.door_end();
    } else {
      settings.com_devices[0] = line_.device();
    }
    console_ = std::make_unique<Console>(sysop_.settings);
    machine_ = std::make_unique<Machine>(*console_);
    port_ = std::make_unique<SerialPort>(SystemDrivers(settings));
    port_->set_fossil_present(fossil && ConnectionPresent(settings));
    door_ = std::make_unique<Door>(*machine_, *port_);

    // Name, location, baud, port, emulation (ANSI), minutes, node.
    const CallerInfo info{"Jade Willows", "", "38400", "1", "1", "1440", "1"};
    int port_mode = 0, port_irq = 0;
    door_->DoorStart(MakeDoorTables(info, machine_->DetectMultitasker()), port_mode, 2, port_irq);
    if (port_mode != (fossil ? 0 : 1))
      Fail(std::string("the ") + LineName(kind) + " line did not open");
    console_->Flush();
  }
  ~Session() {
    door_->Close();
    door_.reset();
    port_.reset();
  }

  Door& door() { return *door_; }
  Console& console() { return *console_; }
  CallerLine& line() { return line_; }

 private:
  SysopScreen sysop_;
  CallerLine line_;
  std::unique_ptr<Console> console_;
  std::unique_ptr<Machine> machine_;
  std::unique_ptr<SerialPort> port_;
  std::unique_ptr<Door> door_;
};

// The same line without the door, for the comparisons: its door end opened
// raw, as plain poll, read and write would use it.
struct BareLine {
  explicit BareLine(LineKind kind) : line(kind) {
    fd = line.door_end() >= 0 ? dup(line.door_end()) : line.OpenRaw();
  }
  ~BareLine() { close(fd); }
  CallerLine line;
  int fd;
};

// One figure a line for bench/run.sh: figure, line, value, unit.
void Tsv(FILE* tsv, const std::string& figure, LineKind kind, double value,
         const std::string& unit) {
  if (tsv)
    std::fprintf(tsv, "%s\t%s\t%.6g\t%s\n", figure.c_str(), LineName(kind), value, unit.c_str());
}

// CPU of this thread and wall seconds for `wait` while the caller stays
// silent for `seconds` and then sends one byte.
template <typename Wait>
std::pair<double, double> SilentWait(int far_end, double seconds, Wait wait) {
  std::thread caller([&] {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    if (write(far_end, "k", 1) != 1) Fail("the caller's key was not taken");
  });
  const int64_t start = NowNs();
  const double cpu = ThreadCpuSeconds();
  wait();
  const double used = ThreadCpuSeconds() - cpu;
  const double wall = double(NowNs() - start) / 1e9;
  caller.join();
  return {used, wall};
}

// Waits on a raw line with nothing but poll, once a tick: the floor that the
// system itself sets for a thread that wakes 18.2 times a second.
void BarePollWait(int fd) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 55) > 0) return;
  }
}

void BareRead(int fd) {
  char c;
  for (;;) {
    BarePollWait(fd);
    if (read(fd, &c, 1) == 1) return;
  }
}

void WaitFigure(FILE* tsv, LineKind kind, double seconds) {
  double used, wall;
  {
    Session session(kind);
    std::tie(used, wall) =
        SilentWait(session.line().far_end(), seconds, [&] { session.door().DoorWaitKey(); });
    session.door().DoorGetKey();
  }
  BareLine bare(kind);
  auto [bare_used, bare_wall] =
      SilentWait(bare.line.far_end(), seconds, [&] { BarePollWait(bare.fd); });
  const double percent = 100 * used / wall, bare_percent = 100 * bare_used / bare_wall;
  std::printf("%-44s %9.4f %% of a core  (%.4f s CPU in %.1f s; a bare poll once a tick %.4f %%)\n",
              (std::string("key wait, ") + LineLabel(kind)).c_str(), percent, used, wall,
              bare_percent);
  Tsv(tsv, "wait_cpu_percent", kind, percent, "%");
  Tsv(tsv, "wait_bare_cpu_percent", kind, bare_percent, "%");
  Tsv(tsv, "wait_seconds", kind, wall, "s");
}

void LatencyFigure(FILE* tsv, LineKind kind, int keys) {
  std::vector<double> door;
  {
    Session session(kind);
    door = KeyLatencies(session.line().far_end(), keys, [&] {
      session.door().DoorWaitKey();
      if (session.door().DoorGetKey() != "k") Fail("the caller's key came out wrong");
    });
  }
  BareLine bare(kind);
  std::vector<double> plain = KeyLatencies(bare.line.far_end(), keys, [&] { BareRead(bare.fd); });
  auto median = [](const std::vector<double>& v) { return v[v.size() / 2]; };
  auto p99 = [](const std::vector<double>& v) { return v[v.size() * 99 / 100]; };
  std::printf(
      "%-44s %9.1f us median  (p99 %.1f us, max %.1f us, %d keys; bare poll and read "
      "%.1f us, p99 %.1f us)\n",
      (std::string("key latency, ") + LineLabel(kind)).c_str(), median(door), p99(door),
      door.back(), keys, median(plain), p99(plain));
  Tsv(tsv, "latency_median_us", kind, median(door), "us");
  Tsv(tsv, "latency_p99_us", kind, p99(door), "us");
  Tsv(tsv, "latency_bare_median_us", kind, median(plain), "us");
  Tsv(tsv, "latency_bare_p99_us", kind, p99(plain), "us");
}

// The corpus art as one large ANSI file, cut at its line ends.
std::vector<std::string> ArtLines() {
  const std::string bytes = CorpusArt();
  if (bytes.empty()) Fail("no art in " + ArtDir().string());
  return SplitLines(bytes);
}

// Seconds from the first send until the far end has taken `bytes` more.
template <typename Send>
double TimeToFarEnd(const CallerLine& line, uint64_t bytes, Send send) {
  const uint64_t before = line.drained();
  const int64_t start = NowNs();
  send();
  while (line.drained() - before < bytes) {
    if (NowNs() - start > 60'000'000'000) Fail("the caller's end never got all the output");
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return double(NowNs() - start) / 1e9;
}

void PlainWrite(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n <= 0) Fail("a plain write failed");
    bytes.remove_prefix(size_t(n));
  }
}

void OutputFigure(FILE* tsv, LineKind kind, int passes, bool compare) {
  const std::vector<std::string> lines = ArtLines();
  uint64_t file_bytes = 0;
  for (const std::string& line : lines) file_bytes += line.size();
  const uint64_t sent = uint64_t(passes) * file_bytes;
  const double prints = double(passes) * double(lines.size());

  Session session(kind);
  const uint64_t terminal_writes_before = session.console().counters().writes;
  IoCalls before, after;
  const double seconds = TimeToFarEnd(session.line(), sent, [&] {
    before = ThreadIoCalls();
    for (int pass = 0; pass < passes; ++pass) {
      for (const std::string& line : lines) session.door().DoorPrint(line);
    }
    after = ThreadIoCalls();
  });
  const uint64_t terminal_writes = session.console().counters().writes - terminal_writes_before;

  double plain_seconds = 0;
  if (compare) {
    BareLine bare(kind);
    plain_seconds = TimeToFarEnd(bare.line, sent, [&] {
      for (int pass = 0; pass < passes; ++pass) {
        for (const std::string& line : lines) PlainWrite(bare.fd, line);
      }
    });
  }

  const double rate = double(sent) / seconds / 1e6;
  const double plain_rate = compare ? double(sent) / plain_seconds / 1e6 : 0;
  // write(2) calls only: a socket is sent to with send(2), which strace counts.
  const double writes = double(after.writes - before.writes) / prints;
  char plain[64] = "";
  if (compare) std::snprintf(plain, sizeof plain, "; a plain write a line %.1f MB/s", plain_rate);
  std::printf("%-44s %9.1f MB/s  (%zu DoorPrints of %lu bytes%s)\n",
              (std::string("DoorPrint of the art, ") + LineLabel(kind)).c_str(), rate,
              size_t(prints), (unsigned long)sent, plain);
  std::printf("%-44s %9.3f write(2) a DoorPrint, %.4f of them to the local terminal\n", "", writes,
              double(terminal_writes) / prints);
  Tsv(tsv, "output_mb_per_s", kind, rate, "MB/s");
  if (compare) Tsv(tsv, "output_plain_mb_per_s", kind, plain_rate, "MB/s");
  Tsv(tsv, "output_writes_per_print", kind, writes, "writes");
  Tsv(tsv, "output_terminal_writes_per_print", kind, double(terminal_writes) / prints, "writes");
  Tsv(tsv, "output_prints", kind, prints, "prints");
}

}  // namespace
}  // namespace zk

int main(int argc, char** argv) {
  using namespace zk;
  std::vector<LineKind> kinds = {LineKind::kBbsPty, LineKind::kSocket, LineKind::kSerial};
  double wait_seconds = 5;
  int keys = 100;
  int passes = 20;
  std::string only, tsv_path;
  bool compare = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const char* name) -> const char* {
      size_t n = std::strlen(name);
      return arg.compare(0, n, name) == 0 ? arg.c_str() + n : nullptr;
    };
    if (const char* v = value("--lines=")) {
      kinds.clear();
      std::string_view list = v;
      for (LineKind k : {LineKind::kBbsPty, LineKind::kSocket, LineKind::kSerial}) {
        for (size_t at = 0; at <= list.size();) {
          size_t comma = std::min(list.find(',', at), list.size());
          if (list.substr(at, comma - at) == LineName(k)) kinds.push_back(k);
          at = comma + 1;
        }
      }
    } else if (const char* v = value("--wait-seconds=")) {
      wait_seconds = std::max(0.1, atof(v));
    } else if (const char* v = value("--keys=")) {
      keys = std::max(1, atoi(v));
    } else if (const char* v = value("--output-passes=")) {
      passes = std::max(1, atoi(v));
    } else if (const char* v = value("--only=")) {
      only = v;
    } else if (arg == "--no-compare") {
      compare = false;
    } else if (const char* v = value("--tsv=")) {
      tsv_path = v;
    } else {
      std::fprintf(stderr,
                   "usage: whole_run_session_bench [--lines=pty,socket,serial] [--wait-seconds=S] "
                   "[--keys=N] [--output-passes=N] [--only=wait,latency,output] [--no-compare] "
                   "[--tsv=FILE]\n");
      return 2;
    }
  }
  FILE* tsv = nullptr;
  if (!tsv_path.empty()) {
    tsv = std::fopen(tsv_path.c_str(), "w");
    if (!tsv) Fail("cannot write " + tsv_path);
  }
  // --only takes a comma-separated list of figures.
  auto wanted = [&](const std::string& figure) {
    return only.empty() || ("," + only + ",").find("," + figure + ",") != std::string::npos;
  };
  for (LineKind kind : kinds) {
    if (wanted("wait")) WaitFigure(tsv, kind, wait_seconds);
    if (wanted("latency")) LatencyFigure(tsv, kind, keys);
    if (wanted("output")) OutputFigure(tsv, kind, passes, compare);
  }
  if (tsv && std::fclose(tsv) != 0) Fail("cannot write " + tsv_path);
  return 0;
}
