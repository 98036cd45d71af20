// The connection driver's read loop with its telnet filter, on a real socket
// pair: the fuzz input is what the caller sends, cut into writes, with the
// door's calls (data waiting, read, carrier check, purge) between them. What
// the door reads must be what the filter makes of the whole input, in order,
// whatever the cuts and calls; a purge may only drop a stretch of it.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "serial/connection_driver.h"
#include "serial/telnet_filter.h"

namespace {

void Expect(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "telnet line: %s\n", what);
  std::abort();
}

void WriteAll(int fd, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
    Expect(n > 0, "the caller's write failed");
    at += size_t(n);
  }
}

// The door takes every byte that is there.
void TakeAll(zk::SerialDriver& door, std::string& read) {
  while (door.DataWaiting()) read.push_back(char(door.ReadByte()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  zk::LineSettings settings;
  settings.connection_in = settings.connection_out = fds[0];
  settings.telnet = true;
  std::string sent, read;
  bool purged = false;
  {
    zk::ConnectionDriver door(settings);
    int irq = 0;
    Expect(door.Open(1, irq, 0, 0, 0, 2).empty(), "the socket did not open");
    while (provider.remaining_bytes() > 0) {
      std::string piece = provider.ConsumeRandomLengthString(2048);
      WriteAll(fds[1], piece);
      sent += piece;
      switch (provider.ConsumeIntegralInRange(0, 3)) {
        case 0:
          TakeAll(door, read);
          break;
        case 1:
          if (door.DataWaiting()) read.push_back(char(door.ReadByte()));
          break;
        case 2:
          Expect(!door.CarrierLost(), "an open line lost its carrier");
          break;
        case 3:
          door.PurgeInput();
          purged = true;
          break;
      }
    }
    TakeAll(door, read);
    Expect(!door.CarrierLost(), "an open line lost its carrier");
    close(fds[1]);
    Expect(door.CarrierLost(), "the caller's hang-up went unseen");
    Expect(!door.DataWaiting(), "data after the hang-up");
  }
  close(fds[0]);

  zk::TelnetFilter filter;
  std::string expected = sent;
  expected.resize(filter.Filter(reinterpret_cast<uint8_t*>(expected.data()), expected.size()));
  if (purged) {
    // What the door read is what it was sent with stretches cut out, in order.
    size_t at = 0;
    for (char c : read) {
      at = expected.find(c, at);
      Expect(at != std::string::npos, "a byte the caller never sent, or out of order");
      ++at;
    }
  } else {
    Expect(read == expected, "the door read other bytes than the filter keeps");
  }
  return 0;
}
