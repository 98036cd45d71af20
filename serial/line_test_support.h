// Real lines for the driver tests: a pseudo-terminal pair as a null-modem
// cable (the far end on the master), a socket pair as a BBS connection, and
// small helpers that never wait without a deadline.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

namespace zk::testing {

struct PtyPair {
  int master = -1;
  std::string slave_path;

  PtyPair() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    slave_path = ptsname(master);
  }
  ~PtyPair() { CloseMaster(); }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  void CloseMaster() {
    if (master >= 0) close(master);
    master = -1;
  }
  int OpenSlave() const { return open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC); }
};

struct SocketPair {
  int door = -1;  // handed to the driver
  int peer = -1;  // the caller's side

  SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      door = fds[0];
      peer = fds[1];
    }
  }
  ~SocketPair() {
    ClosePeer();
    if (door >= 0) close(door);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  void ClosePeer() {
    if (peer >= 0) close(peer);
    peer = -1;
  }
};

inline bool WaitReadable(int fd, int timeout_ms) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) > 0;
}

inline int64_t ElapsedMs(std::chrono::steady_clock::time_point since) {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now() - since).count();
}

// Reads until n bytes have come, the end of the stream, or the deadline.
inline std::string ReadFor(int fd, size_t n, int timeout_ms = 2000) {
  std::string got;
  auto start = std::chrono::steady_clock::now();
  char buffer[4096];
  while (got.size() < n) {
    int left = timeout_ms - static_cast<int>(ElapsedMs(start));
    if (left <= 0 || !WaitReadable(fd, left)) break;
    ssize_t r = read(fd, buffer, std::min(sizeof buffer, n - got.size()));
    if (r <= 0) break;
    got.append(buffer, static_cast<size_t>(r));
  }
  return got;
}

inline bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t w = write(fd, bytes.data(), bytes.size());
    if (w <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

// Bytes that show a loss, a duplicate or a swap anywhere in a long stream.
inline std::string Pattern(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return bytes;
}

inline bool SameTermios(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

}  // namespace zk::testing
