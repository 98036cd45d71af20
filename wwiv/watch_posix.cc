// The watch's stop requests on POSIX systems: the signals are blocked and
// taken by sigtimedwait while the watch rests, so no handler is needed and
// nothing can interrupt an announcement.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <iterator>

#include "wwiv/watch.h"

namespace zk {

struct StopRequests::Saved {
  sigset_t stops;
  sigset_t old_mask;
};

StopRequests::StopRequests() : saved_(new Saved) {
  sigemptyset(&saved_->stops);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&saved_->stops, sig);
  sigprocmask(SIG_BLOCK, &saved_->stops, &saved_->old_mask);
}

StopRequests::~StopRequests() {
  sigprocmask(SIG_SETMASK, &saved_->old_mask, nullptr);
  delete saved_;
}

bool StopRequests::Rest(int milliseconds) {
  timespec left{milliseconds / 1000, long(milliseconds % 1000) * 1000000L};
  timespec end;
  clock_gettime(CLOCK_MONOTONIC, &end);
  end.tv_sec += left.tv_sec;
  end.tv_nsec += left.tv_nsec;
  if (end.tv_nsec >= 1000000000L) {
    end.tv_sec += 1;
    end.tv_nsec -= 1000000000L;
  }
  for (;;) {
    if (sigtimedwait(&saved_->stops, nullptr, &left) >= 0) return true;
    if (errno != EINTR) return false;  // EAGAIN: rested out
    // Another signal: rest on for what is left.
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ns = (end.tv_sec - now.tv_sec) * 1000000000LL + (end.tv_nsec - now.tv_nsec);
    if (ns <= 0) return false;
    left = {time_t(ns / 1000000000LL), long(ns % 1000000000LL)};
  }
}

struct StopsLetThrough::Saved {
  sigset_t old_mask;
  struct sigaction old_actions[3];
};

namespace {

constexpr int kStops[] = {SIGTERM, SIGINT, SIGHUP};

// A stop that comes while the watch waits ends it as a stop between two
// looks does: nothing is half done there.
void StopNow(int) {
  _exit(0);
}

}  // namespace

StopsLetThrough::StopsLetThrough() : saved_(new Saved) {
  sigset_t stops;
  sigemptyset(&stops);
  for (size_t i = 0; i < std::size(kStops); ++i) {
    sigaction(kStops[i], nullptr, &saved_->old_actions[i]);
    // A signal the watch was started ignoring (nohup) stays ignored.
    if (saved_->old_actions[i].sa_handler == SIG_IGN) continue;
    struct sigaction stop = {};
    stop.sa_handler = StopNow;
    sigemptyset(&stop.sa_mask);
    sigaction(kStops[i], &stop, nullptr);
    sigaddset(&stops, kStops[i]);
  }
  pthread_sigmask(SIG_UNBLOCK, &stops, &saved_->old_mask);
}

StopsLetThrough::~StopsLetThrough() {
  pthread_sigmask(SIG_SETMASK, &saved_->old_mask, nullptr);
  for (size_t i = 0; i < std::size(kStops); ++i) {
    sigaction(kStops[i], &saved_->old_actions[i], nullptr);
  }
  delete saved_;
}

}  // namespace zk
