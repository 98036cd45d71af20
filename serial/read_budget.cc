// How many reads of the line a caller gets per time slice, the same on every
// system: one sending faster than the door reads (telnet commands that carry
// no data, at LAN speed) gets this many reads of the buffer per slice, about
// 10 MB/s; the rest waits in the line and flow control slows the sender.
#include <chrono>

#include "serial/descriptor_driver.h"

namespace zk {
namespace {

constexpr int kReadsPerSlice = 128;
constexpr int kReadSliceMs = 50;

}  // namespace

bool DescriptorDriver::TakeRead() {
  using namespace std::chrono;
  const int64_t now = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  if (now >= slice_end_ms_) {
    slice_end_ms_ = now + kReadSliceMs;
    reads_left_ = kReadsPerSlice;
  }
  if (reads_left_ == 0) return false;
  --reads_left_;
  return true;
}

}  // namespace zk
