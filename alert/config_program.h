// The configuration program: asks for the semaphore directory and the number
// of nodes and writes ZK.CFG.
#pragma once

#include <string>

#include "doorkit/door.h"
#include "machine/platform.h"
#include "machine/report.h"

namespace zk {

// Runs in the open session and ends it through ReturnBBS. An answer that
// cannot work is refused with the reason on the next line, and the question
// is asked again (the directory once more just before ZK.CFG is written);
// once ZK.CFG is written, a line says where and what (on the screens and as
// a report, which the sysop still sees after the door's screen is gone). A
// session that ends before that (Alt+X, the terminal gone, a hang-up) is
// reported too, saying whether the old ZK.CFG was kept. `platform` tells
// whether the local terminal is still there.
[[noreturn]] void ConfigProgram(Door& door, Reporter& reports, const Platform& platform);

// Why an answer cannot work, as the line shown under it; empty when it can.
// A semaphore directory (typed in code page 437, checked as this system
// spells file names) must exist, be a directory the user may write in, and
// hold no control characters. A node count is a whole number from 1 to
// 32767 (blanks around it allowed).
std::string SemaphoreDirProblem(const std::string& answer);
std::string NodeCountProblem(const std::string& answer);
// The line shown under an answer the 50-character field cut: keys were
// dropped when it was full, so it is refused whatever it names.
std::string CutPathProblem();
std::string CutCountProblem();

// The node count an accepted answer gives; 0 for one that is refused.
int NodeCountOf(const std::string& answer);

}  // namespace zk
