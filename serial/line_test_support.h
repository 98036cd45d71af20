// Real lines for the driver tests: a pseudo-terminal pair as a null-modem
// cable (the far end on the master), a socket pair as a BBS connection, and
// small helpers that never wait without a deadline.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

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

// A TCP connection over the loopback interface, as a BBS's telnet line is:
// unlike a socket pair, a fast sender keeps every read of the far end full.
struct TcpPair {
  int door = -1;
  int peer = -1;

  TcpPair() {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        listen(listener, 1) == 0 &&
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(peer, reinterpret_cast<sockaddr*>(&address), length) == 0) {
        door = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      }
    }
    if (listener >= 0) close(listener);
    // Room for a long queue, as on a fast LAN: a fast sender keeps it full.
    int room = 4 << 20;
    setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    setsockopt(door, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  }
  ~TcpPair() {
    if (peer >= 0) close(peer);
    if (door >= 0) close(door);
  }
  TcpPair(const TcpPair&) = delete;
  TcpPair& operator=(const TcpPair&) = delete;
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

// A caller sending nothing but telnet commands, as fast as the line takes
// them, for at most ten seconds (so that a fault shows as a slow test, not a
// hung one), then `after` when there is one (the far end must then read on
// until it has come).
class CommandStorm {
 public:
  CommandStorm(int fd, std::string opening, std::string command, std::string after)
      : thread_([=, this] {
          timeval slice = {0, 100000};  // a blocked write looks at the stop flag again
          setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
          WriteAll(fd, opening);
          std::string block;
          while (block.size() < 65536) block += command;
          // A write cut short goes on where it stopped: no command is torn.
          size_t at = 0;
          auto start = std::chrono::steady_clock::now();
          while (!stop_ && ElapsedMs(start) < 10000) {
            ssize_t n = write(fd, block.data() + at, block.size() - at);
            if (n > 0) at = (at + static_cast<size_t>(n)) % block.size();
          }
          if (after.empty()) return;
          // Whole commands, then `after`, however long the reader takes.
          timeval forever = {0, 0};
          setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &forever, sizeof forever);
          WriteAll(fd, std::string_view(block).substr(at));
          WriteAll(fd, after);
        }) {}
  ~CommandStorm() {
    EndFlood();
    if (thread_.joinable()) thread_.join();
  }
  // Ends the flood without waiting: what is still to go (the rest of the
  // commands, then `after`) goes out as the reader takes it, and the reader
  // may be the one who calls this.
  void EndFlood() { stop_ = true; }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

inline bool SameTermios(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

}  // namespace zk::testing
