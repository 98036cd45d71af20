// The processes a program runs under (its parent, the parent's parent and so
// on up to the first), each with the moment it started. Two runs of Zarnik in
// one call (the logon door, then zk-alerts show at a menu) find the nearest
// process they both run under: the BBS's process for the call, or one older.
// Every alert written before that process started is older than the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zk {

struct Ancestor {
  int64_t pid = 0;
  uint64_t start = 0;  // clock ticks since the boot; with the pid it names one process
  bool operator==(const Ancestor&) const = default;
};

struct Ancestry {
  std::string boot;            // the boot the starts count from
  std::vector<Ancestor> line;  // the parent first
  int64_t boot_time_ns = 0;    // the wall-clock time of the boot, read now
  int64_t ticks_per_second = 100;
  // The wall-clock time a process started, never later than it did.
  int64_t StartNs(const Ancestor& a) const {
    return boot_time_ns + int64_t(a.start / uint64_t(ticks_per_second)) * 1000000000 +
           int64_t(a.start % uint64_t(ticks_per_second)) * 1000000000 / ticks_per_second;
  }
  // The nearest of our ancestors that is one of `other`'s too.
  std::optional<Ancestor> NearestShared(const std::vector<Ancestor>& other) const {
    for (const Ancestor& a : line) {
      for (const Ancestor& b : other) {
        if (a == b) return a;
      }
    }
    return std::nullopt;
  }
};

// This process's ancestry; nullopt where the system does not tell (no /proc,
// Windows), and then no alert is ever dropped as older than the call.
std::optional<Ancestry> ThisProcessAncestry();

}  // namespace zk
