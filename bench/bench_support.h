// What the benchmarks share: failing, whole files, the clock, the corpus art, a pseudo-terminal
// with a reader at its far end, and key latencies measured through one.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "machine/console.h"

namespace zk {

// A whole-process benchmark that cannot measure: one line with its name and
// what went wrong, exit code 1.
[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

inline std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) Fail("cannot write " + path.string());
}

inline int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Where the BBS art is: ZK_ART_DIR (bench/run.sh --art sets it), else the
// corpus beside the project.
inline std::filesystem::path ArtDir() {
  if (const char* dir = std::getenv("ZK_ART_DIR"); dir && *dir) return dir;
  return std::filesystem::path(ZK_SOURCE_DIR) / "../shared/corpus/art";
}

// All files of the art in name order, as one string; empty when there is
// none, so that each bench decides what stands in for it.
inline std::string CorpusArt() {
  const std::filesystem::path dir = ArtDir();
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::string bytes;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return bytes;
}

// Cut at the line ends, each piece keeping its own.
inline std::vector<std::string> SplitLines(const std::string& bytes) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < bytes.size();) {
    size_t end = bytes.find('\n', start);
    end = end == std::string::npos ? bytes.size() : end + 1;
    lines.push_back(bytes.substr(start, end - start));
    start = end;
  }
  return lines;
}

[[noreturn]] inline void BenchFail(const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

struct Pty {
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) BenchFail("posix_openpt");
    slave_path = ptsname(master);
  }
  ~Pty() { close(master); }
  int master;
  std::string slave_path;
};

// Reads a far end as a terminal or a BBS would, until told to stop; asleep
// while nothing comes, so it costs the figures nothing.
class Drainer {
 public:
  explicit Drainer(int fd) : fd_(fd) {
    if (pipe(stop_) != 0) BenchFail("pipe");
    thread_ = std::thread([this] { Run(); });
  }
  ~Drainer() {
    if (write(stop_[1], "", 1) != 1) std::perror("write");
    thread_.join();
    close(stop_[0]);
    close(stop_[1]);
  }
  uint64_t bytes() const { return bytes_; }

 private:
  void Run() {
    std::unique_ptr<char[]> buffer(new char[1 << 16]);
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0 || p[1].revents) return;
      ssize_t n = read(fd_, buffer.get(), 1 << 16);
      if (n <= 0) return;
      bytes_ += uint64_t(n);
    }
  }
  int fd_;
  int stop_[2];
  std::atomic<uint64_t> bytes_{0};
  std::thread thread_;
};

// The sysop's screen for the real console: a pseudo-terminal that a
// terminal of sorts reads.
struct SysopScreen {
  SysopScreen() { settings.device = pty.slave_path; }
  Pty pty;
  Drainer drainer{pty.master};
  ConsoleSettings settings;
};

// Microseconds from each key written at the far end to the end of `wait`,
// sorted. The keys come at random moments inside a tick, so that the wait
// is really asleep when each one comes.
template <typename Wait>
std::vector<double> KeyLatencies(int far_end, int keys, Wait wait) {
  std::atomic<int64_t> sent_at{0};
  std::atomic<bool> taken{true};
  std::thread caller([&] {
    std::mt19937 rng(7);
    for (int i = 0; i < keys; ++i) {
      while (!taken) std::this_thread::sleep_for(std::chrono::microseconds(200));
      std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 40000));
      taken = false;
      sent_at = NowNs();
      if (write(far_end, "k", 1) != 1) return;
    }
  });
  std::vector<double> micros;
  while (int(micros.size()) < keys) {
    wait();
    micros.push_back(double(NowNs() - sent_at) / 1e3);
    taken = true;
  }
  caller.join();
  std::sort(micros.begin(), micros.end());
  return micros;
}

}  // namespace zk
