// The sysop's shell on a local terminal that is not the door's controlling
// terminal (ZK_CONSOLE naming another window). That terminal belongs to the
// session of whatever runs in its window; a shell could make it its own
// controlling terminal only by taking it from that session for good (and
// only as root). So the shell gets a pseudo-terminal of its own, in a session
// of its own, and the door copies bytes between the two: the shell has job
// control, Ctrl+C reaches the shell's job, and the window's own session and
// foreground job are never touched.
#pragma once

#include <termios.h>

#include <string>

namespace zk {

// Runs `shell` interactively on a new pseudo-terminal set up with `modes` and
// the size of `terminal`, until it ends. Meanwhile `terminal` (left in the
// mode it is in, raw) gives the keys and shows what the shell writes. False
// when the shell could not be started.
bool RunShellThroughPty(int terminal, const termios& modes, const std::string& shell);

}  // namespace zk
