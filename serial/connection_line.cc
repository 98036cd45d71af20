// What the BBS's connection does the same on every system: the handed-over
// descriptors taken up one direction at a time, or once when both are the
// same line. How each is set up, put back and hung up is in
// connection_driver.cc and its Windows counterpart.
#include <string>

#include "serial/connection_driver.h"

namespace zk {

ConnectionDriver::ConnectionDriver(const LineSettings& settings)
    : DescriptorDriver(settings.send_timeout_ms), settings_(settings) {}

ConnectionDriver::~ConnectionDriver() {
  Close();
}

std::string ConnectionDriver::Open(int, int&, int, int, int32_t, int flow) {
  Close();
  hung_up_ = false;
  int in = settings_.connection_in;
  int out = settings_.connection_out;
  if (in < 0 || out < 0) return "no connection to the caller was handed over";
  shared_ = SameLine(in, out);
  std::string failure = SetUp(in_, in, flow);
  if (failure.empty() && !shared_) failure = SetUp(out_, out, flow);
  if (!failure.empty()) {
    Release(in_);
    Release(out_);
    return failure;
  }
  const End& o = shared_ ? in_ : out_;
  Attach(in_.fd, in_.socket, o.fd, o.socket, settings_.telnet && in_.socket && o.socket);
  return "";
}

void ConnectionDriver::Close() {
  Release(in_);
  Release(out_);
  shared_ = false;
  Detach();
}

}  // namespace zk
