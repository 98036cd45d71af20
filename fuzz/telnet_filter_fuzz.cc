// Arbitrary caller bytes through the telnet input filter, whole and cut into
// reads at random points: the result must not depend on where the reads were
// cut, and the filter never makes input longer. What the door sends, escaped,
// must come back through the filter byte for byte (without CR, whose NUL or
// LF partner the filter takes away by design).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "serial/telnet_filter.h"

namespace {

std::string Feed(zk::TelnetFilter& filter, std::string bytes) {
  size_t kept = filter.Filter(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
  if (kept > bytes.size()) {
    std::fprintf(stderr, "telnet filter: kept %zu of %zu bytes\n", kept, bytes.size());
    std::abort();
  }
  return bytes.substr(0, kept);
}

void Expect(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "telnet filter: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  std::string input = provider.ConsumeRemainingBytesAsString();

  zk::TelnetFilter whole_filter;
  std::string whole = Feed(whole_filter, input);

  // The same bytes in reads cut at points taken from the input itself.
  zk::TelnetFilter cut_filter;
  std::string pieces;
  size_t at = 0;
  for (size_t step = 1; at < input.size(); step = step * 3 % 17 + 1) {
    pieces += Feed(cut_filter, input.substr(at, step));
    at += step;
  }
  Expect(pieces == whole, "a cut read gave other data");
  Expect(cut_filter.state() == whole_filter.state(), "a cut read left another state");

  std::string payload = input;
  for (char& c : payload) {
    if (c == '\r') c = 'r';
  }
  std::string wire;
  zk::TelnetEscape(payload, wire);
  zk::TelnetFilter round_trip;
  Expect(Feed(round_trip, wire) == payload, "escaped data did not come back");
  return 0;
}
