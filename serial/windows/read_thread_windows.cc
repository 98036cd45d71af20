#include "serial/windows/read_thread.h"

#include <algorithm>

namespace zk {
namespace {

// The reader stops reading while this much waits untaken.
constexpr size_t kQueueLimit = 64 * 1024;

}  // namespace

ReadThread::ReadThread(HANDLE handle, bool zero_is_end)
    : handle_(handle),
      zero_is_end_(zero_is_end),
      ready_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  thread_ = CreateThread(
      nullptr, 0,
      [](void* self) -> DWORD {
        static_cast<ReadThread*>(self)->Run();
        return 0;
      },
      this, 0, nullptr);
}

ReadThread::~ReadThread() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  room_.notify_all();
  SetEvent(stop_);
  // A read on a handle without overlapped I/O blocks in ReadFile itself; the
  // thread may only be on its way there, so the cancel is repeated.
  do {
    CancelSynchronousIo(thread_);
    CancelIoEx(handle_, nullptr);
  } while (WaitForSingleObject(thread_, 20) == WAIT_TIMEOUT);
  CloseHandle(thread_);
  CloseHandle(ready_);
  CloseHandle(stop_);
}

void ReadThread::Run() {
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  char buffer[4096];
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      room_.wait(lock, [this] { return stopping_ || queue_.size() < kQueueLimit; });
      if (stopping_) break;
    }
    ResetEvent(ov.hEvent);
    DWORD got = 0;
    bool ok = ReadFile(handle_, buffer, sizeof buffer, &got, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
      HANDLE both[2] = {ov.hEvent, stop_};
      if (WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIoEx(handle_, &ov);
        GetOverlappedResult(handle_, &ov, &got, TRUE);
        break;
      }
      ok = GetOverlappedResult(handle_, &ov, &got, FALSE);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) break;
    if (!ok || (got == 0 && zero_is_end_)) {
      // End of stream, reset, broken pipe, a port gone: the caller is gone.
      ended_ = true;
      SetEvent(ready_);
      break;
    }
    if (got > 0) {
      queue_.append(buffer, got);
      SetEvent(ready_);
    }
  }
  CloseHandle(ov.hEvent);
}

size_t ReadThread::Take(uint8_t* to, size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t k = std::min(n, queue_.size());
  std::copy_n(queue_.data(), k, to);
  queue_.erase(0, k);
  if (queue_.empty() && !ended_) ResetEvent(ready_);
  room_.notify_all();
  return k;
}

void ReadThread::Discard() {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.clear();
  if (!ended_) ResetEvent(ready_);
  room_.notify_all();
}

bool ReadThread::Ended() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ended_ && queue_.empty();
}

}  // namespace zk
