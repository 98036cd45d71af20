// The configuration program: asks for the semaphore directory and the number
// of nodes and writes ZK.CFG.
#pragma once

#include "doorkit/door.h"

namespace zk {

// Runs in the open session and ends it through ReturnBBS.
[[noreturn]] void ConfigProgram(Door& door);

}  // namespace zk
