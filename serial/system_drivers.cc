#include "serial/system_drivers.h"

#include <charconv>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "serial/connection_driver.h"
#include "serial/uart_driver.h"

namespace zk {
namespace {

// A non-negative decimal number and nothing else; -1 otherwise.
int ParseCount(std::string_view text, int most) {
  int value = -1;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > most) {
    return -1;
  }
  return value;
}

const char* Setting(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

}  // namespace

LineSettings LineSettingsFromEnvironment() {
  LineSettings settings;
  for (int com = 0; com < 4; ++com) {
    std::string name = "ZK_COM" + std::to_string(com + 1);
    if (const char* device = Setting(name.c_str())) settings.com_devices[com] = device;
  }
  if (const char* fossil = Setting("ZK_FOSSIL")) {
    // Any other value (say "none") means the BBS hands over no connection.
    settings.connection_set = true;
    std::string_view value = fossil;
    if (value == "stdio") {
      settings.connection_in = 0;
      settings.connection_out = 1;
    } else if (value.starts_with("fd:")) {
      int fd = ParseCount(value.substr(3), 1 << 20);
      settings.connection_in = settings.connection_out = fd;
    }
  } else if (IsSocketFd(0)) {
    settings.connection_in = settings.connection_out = 0;
  }
  if (const char* telnet = Setting("ZK_TELNET")) {
    settings.telnet_set = true;
    settings.telnet = std::string_view(telnet) == "1";
  }
  if (const char* timeout = Setting("ZK_SEND_TIMEOUT")) {
    int seconds = ParseCount(timeout, 24 * 3600);
    if (seconds > 0) settings.send_timeout_ms = seconds * 1000;
  }
  return settings;
}

bool ConnectionPresent(const LineSettings& settings) {
  // What the sysop set is the caller's line whatever kind of file it is: the
  // door never falls back to a serial device nobody named.
  if (settings.connection_set) return settings.connection_in >= 0 && settings.connection_out >= 0;
  return IsConnectionFd(settings.connection_in) && IsConnectionFd(settings.connection_out);
}

DriverFactory SystemDrivers(const LineSettings& settings) {
  return [settings](DriverKind kind) -> std::unique_ptr<SerialDriver> {
    if (kind == kFossilDriver) return std::make_unique<ConnectionDriver>(settings);
    return std::make_unique<UartDriver>(settings);
  };
}

}  // namespace zk
