// The ancestry from /proc (Linux): each process's parent and start, in
// /proc/<pid>/stat, and the boot's id.
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "machine/process_ancestry.h"

namespace zk {
namespace {

// The parent and the start of a process; false when it is gone or unreadable.
bool ReadStat(int64_t pid, int64_t& parent, uint64_t& start) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return false;
  // The name in parentheses may hold blanks and parentheses: the fields
  // start after the last one.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // Field 3 is the state, 4 the parent, 22 the start.
  for (int n = 3; n <= 22; ++n) {
    if (!(fields >> field)) return false;
    if (n == 4) parent = std::stoll(field);
    if (n == 22) start = std::stoull(field);
  }
  return true;
}

int64_t Ns(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

std::optional<Ancestry> ThisProcessAncestry() {
  Ancestry ancestry;
  std::ifstream boot("/proc/sys/kernel/random/boot_id");
  if (!std::getline(boot, ancestry.boot) || ancestry.boot.empty()) return std::nullopt;
  const long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return std::nullopt;
  ancestry.ticks_per_second = ticks;
  // Process starts count on the boot-time clock.
  ancestry.boot_time_ns = Ns(CLOCK_REALTIME) - Ns(CLOCK_BOOTTIME);
  int64_t pid = getppid();
  try {
    // A process whose parent went is handed to an older one: the line ends
    // at the first process, or where /proc stops telling.
    for (int depth = 0; pid > 0 && depth < 64; ++depth) {
      int64_t parent = 0;
      uint64_t start = 0;
      if (!ReadStat(pid, parent, start)) break;
      ancestry.line.push_back({pid, start});
      pid = parent;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (ancestry.line.empty()) return std::nullopt;
  return ancestry;
}

}  // namespace zk
