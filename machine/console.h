// The real machine: the sysop's terminal as the local screen and keyboard, the
// tick clock from the monotonic clock, and idling with poll.
#pragma once

#include <memory>
#include <string>

#include "machine/platform.h"

namespace zk {

struct ConsoleSettings {
  std::string device;          // ZK_CONSOLE: the sysop's terminal; empty = standard input/output
  bool mono = false;           // ZK_MONO=1: a monochrome screen
  bool stdio_is_line = false;  // the caller is on standard input/output: never draw or read there
};

ConsoleSettings ConsoleSettingsFromEnvironment();

// The local console. Headless (nothing drawn, no keys) when there is no
// terminal to use; everything else works the same.
std::unique_ptr<Platform> OpenConsole(const ConsoleSettings& settings);

}  // namespace zk
