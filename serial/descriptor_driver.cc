#include "serial/descriptor_driver.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "machine/signals.h"

namespace zk {
namespace {

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;  // EPIPE, not SIGPIPE
#else
constexpr int kSendFlags = MSG_DONTWAIT;
#endif
#ifdef POLLRDHUP
constexpr short kPeerClosed = POLLRDHUP;
#else
constexpr short kPeerClosed = 0;
#endif

// A blocked send wakes this often to look at the carrier again.
constexpr int kSendSliceMs = 250;

}  // namespace

void MakeRaw(termios& t, bool xon_xoff) {
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
  if (xon_xoff) t.c_iflag |= IXON | IXOFF;
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

void DescriptorDriver::Attach(int in_fd, bool in_socket, int out_fd, bool out_socket, bool telnet) {
  in_fd_ = in_fd;
  out_fd_ = out_fd;
  in_socket_ = in_socket;
  out_socket_ = out_socket;
  struct stat st;
  out_pipe_ = !out_socket && out_fd >= 0 && fstat(out_fd, &st) == 0 && S_ISFIFO(st.st_mode);
  telnet_ = telnet;
  filter_ = TelnetFilter();
  head_ = tail_ = 0;
  dead_ = in_fd < 0 || out_fd < 0;
}

void DescriptorDriver::Detach() {
  in_fd_ = out_fd_ = -1;
  head_ = tail_ = 0;
  dead_ = true;
}

long DescriptorDriver::ReadRaw(uint8_t* to, size_t n) {
  return in_socket_ ? recv(in_fd_, to, n, MSG_DONTWAIT) : read(in_fd_, to, n);
}

long DescriptorDriver::WriteRaw(const char* from, size_t n) {
  if (out_socket_) return send(out_fd_, from, n, kSendFlags);
  if (!out_pipe_) return write(out_fd_, from, n);
  // A pipe whose reader has gone raises SIGPIPE, whatever the process does
  // with it: the write is made with the signal held, and one it raised is
  // taken back, so that the broken pipe is only the EPIPE of a lost carrier.
  sigset_t pipe_signal, old_mask, pending;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  long written = write(out_fd_, from, n);
  int error = errno;
  if (written < 0 && error == EPIPE && !was_pending) {
    timespec now = {0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = error;
  return written;
}

// Sleeps out the slice; a hang-up wakes it. Another signal leaves the wake
// descriptor readable for whoever drains it, so it is watched only once.
void DescriptorDriver::WaitForNextSlice() {
  bool watch_wake = true;
  for (int64_t left; (left = slice_end_ms_ - NowMs()) > 0 && !HangupSignalled();) {
    pollfd wake = {WakeFd(), POLLIN, 0};
    nfds_t count = watch_wake && wake.fd >= 0 ? 1 : 0;
    if (poll(&wake, count, static_cast<int>(left)) > 0) watch_wake = false;
  }
}

void DescriptorDriver::FlushInput() {
  if (!in_socket_) tcflush(in_fd_, TCIFLUSH);
}

void DescriptorDriver::LookAtLine() {
  pollfd p = {in_fd_, static_cast<short>(POLLIN | kPeerClosed), 0};
  if (poll(&p, 1, 0) > 0) {
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL | kPeerClosed)) {
      MarkDead();
    } else if ((p.revents & POLLIN) && head_ == tail_) {
      Fill();  // finds an end of stream that poll reports only as readable
    }
  }
}

// A short write means the line is full: wait rather than ask again.
bool DescriptorDriver::AfterShortWrite(int64_t last_progress_ms, bool& watch_wake) {
  return WaitWritable(last_progress_ms, watch_wake);
}

bool DescriptorDriver::WaitWritable(int64_t last_progress_ms, bool& watch_wake) {
  int64_t left = last_progress_ms + send_timeout_ms_ - NowMs();
  if (left <= 0) {
    MarkDead();  // nobody has taken a byte for too long: the caller is gone
    return false;
  }
  pollfd fds[2] = {{out_fd_, POLLOUT, 0}, {WakeFd(), POLLIN, 0}};
  nfds_t count = watch_wake && fds[1].fd >= 0 && !HangupSignalled() ? 2 : 1;
  int ready = poll(fds, count, static_cast<int>(std::min<int64_t>(left, kSendSliceMs)));
  if (ready < 0 && errno != EINTR) {
    MarkDead();
    return false;
  }
  if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
    MarkDead();
    return false;
  }
  // Another signal than SIGHUP leaves the wake descriptor readable for whoever
  // drains it; watching it for the rest of this send would spin.
  if (count == 2 && (fds[1].revents & POLLIN) && !HangupSignalled()) watch_wake = false;
  return true;
}

}  // namespace zk
