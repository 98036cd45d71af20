// The terminals RememberTerminal has noted, kept the same way on every
// system; each system's RestoreRememberedTerminals puts them back its own way.
#pragma once

#include <termios.h>

namespace zk {

// Calls restore for every remembered terminal; async-signal-safe, as restore
// must be too.
void ForEachRememberedTerminal(void (*restore)(int fd, const termios& original,
                                               const char* farewell));

}  // namespace zk
