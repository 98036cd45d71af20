// A line handle read by a thread of its own: sockets (handed over by the
// BBS), serial ports and pipes all block in ReadFile, so a reader thread
// keeps one read under way and hands the bytes over with an event that is set
// while bytes wait (or the line has ended), which the door's idle waits on.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace zk {

class ReadThread {
 public:
  // zero_is_end: a read of no bytes is the end of the stream (sockets and
  // pipes), not a time-out (a serial port).
  ReadThread(HANDLE handle, bool zero_is_end);
  ~ReadThread();  // stops the thread, cancelling a read under way
  ReadThread(const ReadThread&) = delete;
  ReadThread& operator=(const ReadThread&) = delete;

  // Takes up to n waiting bytes; never blocks.
  size_t Take(uint8_t* to, size_t n);
  void Discard();
  // The stream has ended (end of stream or an error) and nothing waits.
  bool Ended();
  HANDLE event() const { return ready_; }

 private:
  void Run();

  HANDLE handle_;
  bool zero_is_end_;
  HANDLE ready_;  // manual reset: set while bytes wait or the end has come
  HANDLE stop_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::string queue_;
  bool ended_ = false;
  bool stopping_ = false;
  HANDLE thread_;
};

}  // namespace zk
