// The simulated line of the tests: what the door sends is collected, what the
// "caller" types is queued, and carrier and DTR can be set and inspected.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "serial/serial_port.h"

namespace zk {

struct LoopbackLine {
  std::string sent;                 // every byte the door sent, in order
  std::deque<unsigned char> typed;  // bytes the caller has typed, not yet read
  bool carrier = true;
  bool dtr = true;
  std::vector<bool> dtr_changes;  // every DTR call, in order
  int opens = 0, closes = 0;
  int open_port = 0, open_flow = -1;
  DriverKind open_kind = kUartDriver;
  std::string open_failure;  // what Open answers: empty, or why the line would not open

  void Type(const std::string& bytes) { typed.insert(typed.end(), bytes.begin(), bytes.end()); }
  // The bytes sent since the last call.
  std::string TakeSent() { return std::exchange(sent, std::string()); }
};

// A factory that hands out drivers on the given line.
DriverFactory LoopbackDrivers(std::shared_ptr<LoopbackLine> line);

}  // namespace zk
