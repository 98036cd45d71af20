// What the console code both systems share (console_common.cc) leaves to
// each system's own console file.
#pragma once

#include <string>

namespace zk {

// The sysop's shell for RunShell, from the environment the system sets it in.
std::string SysopShell();

}  // namespace zk
