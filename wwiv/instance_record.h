// A record of WWIV's data/instance.dat as WWIV 5.9 writes it, for the tests
// and benchmarks that play WWIV's part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zk::testing {

// One 100-byte record: number, user, flags (bit 0 online), the place (the
// main menu while online), the speed and the time the node's process
// started, the rest as WWIV left it.
inline std::string InstanceRecord(int node, int user, int flags, uint32_t started) {
  std::string r(100, '\0');
  auto put16 = [&r](size_t at, int v) {
    r[at] = char(v & 0xff);
    r[at + 1] = char((v >> 8) & 0xff);
  };
  put16(0, node);
  put16(2, user);
  put16(4, flags);
  put16(6, flags & 1 ? 3 : 0);  // main menu, or down
  put16(14, 38400);
  for (int i = 0; i < 4; ++i) r[16 + size_t(i)] = char((started >> (8 * i)) & 0xff);
  return r;
}

}  // namespace zk::testing
