// Helpers the key wait and the chat share.
#pragma once

#include <string>

#include "machine/machine.h"
#include "serial/serial_port.h"

namespace zk {

// A ReadKey code as a key text: empty for 0, one character for a character
// code, character 0 and the scan code for a key without a character code.
std::string LocalKeyText(int code);

// Gives up the processor until a local key, a byte on the caller's line (when
// watch_line) or the next tick.
void IdleForInput(Machine& machine, SerialPort& port, bool watch_line);

}  // namespace zk
